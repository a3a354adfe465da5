/*
 * Binds the system calls that agent supervision depends on to their real modules. Services::system
 * fills one Services value with lambdas that capture nothing, so the login items object is the
 * only shared state the value carries. Most entries forward straight to discovery, vault or
 * server_process. run_program does more: it sets the run options, then turns the outcome into a
 * ProgramRun or an error text.
 */
#include "apps/desktop/supervision/services.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <system_error>

#include "apps/desktop/supervision/agent_process.hpp"
#include "apps/desktop/supervision/bundle_paths.hpp"
#include "platform/system_programs/program_runner.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
  // The timer lives in this coroutine's frame, so it outlasts the wait, and the thread is free for
  // other work meanwhile.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Services Services::system(std::shared_ptr<platform::login_items::LoginItems> login_items) {
  Services s;
  s.login_items = std::move(login_items);
  s.processes = [](const std::filesystem::path& exe) { return discovery::processes(exe); };
  s.vault_lock = [](std::string_view name) { return vault::lock(name); };
  s.bundled_program = [](std::string_view name) { return vault::agent::binary(name); };
  s.server_binary = [] { return server_process::resolve_server_binary_path(); };
  s.config_dir = [] { return settings::DesktopConfig::config_dir(); };
  s.launch_lock = [](const std::filesystem::path& folder) { return discovery::launch_lock(folder); };
  s.require_vacant = [](const std::filesystem::path& exe) { return discovery::require_vacant(exe); };
  s.sleep = timer_sleep;
  s.web_dir = [] { return server_process::resource_dir(); };
  s.process_generation = [](std::uint32_t pid) { return discovery::process_generation(pid); };
  // The path and the URL come by value so that the coroutine frame owns them: a caller's temporary
  // may be gone while discovery is suspended.
  s.discover_at = [](std::filesystem::path exe, std::string url, discovery::ProcessGeneration generation)
      -> boost::asio::awaitable<std::expected<discovery::Agent, discovery::ListenerFailure>> {
    co_return co_await discovery::discover_at(exe, url, generation);
  };
  s.discover = [](std::filesystem::path exe)
      -> boost::asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>> {
    co_return co_await discovery::discover(exe);
  };
  s.open_agent = [](const std::filesystem::path& exe) { return discovery::open_agent_program(exe); };
  s.spawn_agent = [](const AgentSpawn& spawn) { return supervision::spawn_agent(spawn); };
  s.environment = [] { return current_environment(); };
  s.run_program = [](const std::string& program,
                     const std::vector<std::string>& arguments) -> std::expected<ProgramRun, std::string> {
    namespace sp = platform::system_programs;
    sp::RunOptions options;
    options.stderr_apart = true;
    // The browser opener works in the user's session, with its display and bus.
    options.inherit_environment = true;
    // The browser opener returns once it has handed the URL on.
    options.time_limit = std::chrono::minutes(2);
    // Cleared because errno is read after the run as the reason for CannotStart; a value left by
    // an earlier call would be reported instead. ENOENT gives the system's text for a missing
    // file, while 0 falls back to run_error_text.
    errno = 0;
    const auto ran = sp::run_program(program, arguments, options);
    if (!ran) {
      if (ran.error() == sp::RunError::CannotStart && errno != 0) {
        return std::unexpected(std::system_category().message(errno));
      }
      return std::unexpected(std::string(sp::run_error_text(ran.error())));
    }
    // A signal overrides the exit status, so a killed program with a recorded status of 0 still
    // fails succeeded().
    return ProgramRun{ran->signal == 0 ? ran->exit_status : -1, ran->stderr_bytes};
  };
  return s;
}

}  // namespace virelant::supervision
