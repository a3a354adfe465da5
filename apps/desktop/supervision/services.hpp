#pragma once
// What agent supervision asks of the system: login items, process lists, the
// lock files, the bundle's program paths, the settings folder and sleeping.
// system() wires the real ones; tests give fakes, so that the waits and
// passes of the stop and Background Startup sequences run without sleeping.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/login_items/login_items.hpp"
#include "shared/discovery/agent_discovery.hpp"
#include "shared/vault/vault.hpp"

namespace virelant::supervision {

using agent_discovery::ProcessIdentity;

struct Services {
  std::shared_ptr<platform::login_items::LoginItems> login_items;
  // The processes of an executable (blocking).
  std::function<std::expected<std::vector<ProcessIdentity>, std::string>(const std::filesystem::path&)>
      processes;
  // Takes "journal.lock" or "instance.lock" without waiting; the error is a reason code.
  std::function<std::expected<background_broker::vault::HeldLock, std::string>(std::string_view)> vault_lock;
  // A program beside the running executable; "bundle_unavailable" when unknown.
  std::function<std::expected<std::filesystem::path, std::string>(std::string_view)> bundled_program;
  // The agent executable of the bundle (resolve_server_binary_path).
  std::function<std::expected<std::filesystem::path, std::string>()> server_binary;
  // The per-user folder holding config.json and the launch lock.
  std::function<std::filesystem::path()> config_dir;
  std::function<std::expected<agent_discovery::LaunchLock, std::string>(const std::filesystem::path&)>
      launch_lock;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(const std::filesystem::path&)>
      require_vacant;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

  // The real system around `login_items`.
  static Services system(std::shared_ptr<platform::login_items::LoginItems> login_items);
};

// A timer wait on the calling coroutine's executor.
boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration);

}  // namespace virelant::supervision
