#include "apps/desktop/supervision/services.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/desktop/supervision/bundle_paths.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Services Services::system(std::shared_ptr<platform::login_items::LoginItems> login_items) {
  Services s;
  s.login_items = std::move(login_items);
  s.processes = [](const std::filesystem::path& exe) { return agent_discovery::processes(exe); };
  s.vault_lock = [](std::string_view name) { return background_broker::vault::lock(name); };
  s.bundled_program = [](std::string_view name) { return background_broker::agent::binary(name); };
  s.server_binary = [] { return server_process::resolve_server_binary_path(); };
  s.config_dir = [] { return settings::DesktopConfig::config_dir(); };
  s.launch_lock = [](const std::filesystem::path& folder) { return agent_discovery::launch_lock(folder); };
  s.require_vacant = [](const std::filesystem::path& exe) { return agent_discovery::require_vacant(exe); };
  s.sleep = timer_sleep;
  return s;
}

}  // namespace virelant::supervision
