#pragma once
// What agent supervision asks of the system: login items, process lists, the
// lock files, the bundle's program and web paths, the settings folder,
// agent discovery, spawning the agent, running a program and sleeping.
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

#include "apps/desktop/supervision/agent_child.hpp"
#include "platform/login_items/login_items.hpp"
#include "shared/discovery/agent_discovery.hpp"
#include "shared/vault/vault.hpp"

namespace virelant::supervision {

using discovery::ProcessIdentity;

// How a program ran: its exit status (-1 when a signal ended it) and what
// it wrote to standard error.
struct ProgramRun {
  int exit_status = -1;
  std::string stderr_bytes;
  bool succeeded() const { return exit_status == 0; }
};

struct Services {
  std::shared_ptr<platform::login_items::LoginItems> login_items;
  // The processes of an executable (blocking).
  std::function<std::expected<std::vector<ProcessIdentity>, std::string>(const std::filesystem::path&)>
      processes;
  // Takes "journal.lock" or "instance.lock" without waiting; the error is a reason code.
  std::function<std::expected<vault::HeldLock, std::string>(std::string_view)> vault_lock;
  // A program beside the running executable; "bundle_unavailable" when unknown.
  std::function<std::expected<std::filesystem::path, std::string>(std::string_view)> bundled_program;
  // The agent executable of the bundle (resolve_server_binary_path).
  std::function<std::expected<std::filesystem::path, std::string>()> server_binary;
  // The per-user folder holding config.json and the launch lock.
  std::function<std::filesystem::path()> config_dir;
  std::function<std::expected<discovery::LaunchLock, std::string>(const std::filesystem::path&)> launch_lock;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(const std::filesystem::path&)>
      require_vacant;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // The bundle's web folder (resource_dir).
  std::function<std::expected<std::filesystem::path, std::string>()> web_dir;
  // The start time of one of this user's pids (process_generation).
  std::function<std::optional<discovery::ProcessGeneration>(std::uint32_t)> process_generation;
  // Checks the agent known to run `executable` at a URL (discover_at).
  std::function<boost::asio::awaitable<std::expected<discovery::Agent, discovery::ListenerFailure>>(
      std::filesystem::path executable, std::string url, discovery::ProcessGeneration generation)>
      discover_at;
  // Looks for an agent nobody told us about (discover).
  std::function<boost::asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>>(
      std::filesystem::path executable)>
      discover;
  // The agent executable opened once and checked against the signed
  // manifest through that descriptor (open_agent_program), for a spawn of it.
  std::function<std::expected<platform::code_signature::VerifiedFile, discovery::ListenerFailure>(
      const std::filesystem::path&)>
      open_agent;
  std::function<std::expected<SpawnedAgent, std::string>(const AgentSpawn&)> spawn_agent;
  // The desktop's own environment, from which the agent's is made.
  std::function<std::vector<std::string>()> environment;
  // Runs a program found on the search path with `arguments` to its end
  // (blocking), in the user's session with the desktop's environment; the
  // error is the system's text when it could not be run.
  std::function<std::expected<ProgramRun, std::string>(const std::string& program,
                                                       const std::vector<std::string>& arguments)>
      run_program;

  // The real system around `login_items`.
  static Services system(std::shared_ptr<platform::login_items::LoginItems> login_items);
};

// A timer wait on the calling coroutine's executor.
boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration);

}  // namespace virelant::supervision
