#pragma once
// The background broker: keeps one agent of its own running for this user.
// Outcomes other than success are lower snake case codes, never printed.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/base/env.hpp"
#include "shared/child_process/child_process.hpp"
#include "shared/discovery/agent_discovery.hpp"
#include "shared/settings/desktop_config.hpp"
#include "shared/vault/vault.hpp"

namespace virelant::background_broker {

using Code = std::string;

inline constexpr std::string_view kPath = base::kSystemPath;

// Where the broker takes its facts from and how it acts; system() is the
// real one, tests give their own.
struct Services {
  std::function<std::expected<std::filesystem::path, std::string>(std::string_view)> binary;
  std::function<std::expected<std::filesystem::path, std::string>()> home;
  std::function<std::filesystem::path()> config_dir;
  std::function<settings::DesktopConfig()> load_config;
  std::function<std::expected<vault::HeldLock, std::string>(std::string_view)> vault_lock;
  std::function<std::expected<discovery::LaunchLock, std::string>(const std::filesystem::path&)> launch_lock;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::filesystem::path)>
      require_vacant;
  std::function<std::expected<std::vector<discovery::ProcessIdentity>, std::string>(
      const std::filesystem::path&)>
      processes;
  std::function<bool(std::int32_t)> pid_valid;
  // The agent executable opened once and checked against the signed
  // manifest; the launch runs that very descriptor.
  std::function<std::expected<platform::code_signature::VerifiedFile, std::string>(
      const std::filesystem::path&)>
      open_agent;
  // Whether our own executable and every folder above it may be changed
  // only by root or by us (base::open_trusted_program).
  std::function<bool()> own_location_trusted;
  std::function<boost::asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>>(
      std::filesystem::path)>
      discover;
  std::function<std::expected<child_process::SpawnedAgent, std::string>(const child_process::AgentSpawn&)>
      spawn;
  // This process's environment, "NAME=value" entries.
  std::function<std::vector<std::string>()> own_environment;
  std::function<std::filesystem::path()> working_dir;

  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds retry_delay{30'000};
  std::chrono::milliseconds readiness_limit{40'000};
  std::chrono::milliseconds readiness_pause{100};
  std::chrono::milliseconds stop_grace{8000};
  std::chrono::milliseconds journal_pause{100};
  int journal_attempts = 150;

  static Services system();
};

// The agent's environment: the ten variables in order, then DISPLAY,
// XAUTHORITY and XDG_RUNTIME_DIR when `own_environment` has them.
std::vector<std::string> agent_environment(const std::filesystem::path& home, std::string_view access_mode,
                                           const std::filesystem::path& web_dir,
                                           const std::vector<std::string>& own_environment);

// "tailscale" or "same-network" for a saved mode the broker starts in.
std::optional<std::string> broker_access_mode(const std::optional<std::string>& saved);

// What the agent wrote on its standard output, as far as the queue took it.
struct OutputQueue {
  static constexpr std::size_t kCapacity = 8;
  std::deque<std::string> entries;
};

class Agent {
 public:
  Agent(std::unique_ptr<child_process::AgentChild> child, discovery::ProcessIdentity identity)
      : child_(std::move(child)),
        output_(std::make_shared<OutputQueue>()),
        identity_(std::move(identity)),
        started_(std::chrono::steady_clock::now()) {}

  // One launch cycle.
  static boost::asio::awaitable<std::expected<Agent, Code>> start(const Services& services);
  // Closes the agent's input, waits up to the grace time, then kills it.
  static boost::asio::awaitable<std::expected<void, Code>> stop(Agent agent, const Services& services);

  child_process::AgentChild& child() { return *child_; }
  const discovery::ProcessIdentity& identity() const { return identity_; }
  const std::shared_ptr<OutputQueue>& output() const { return output_; }

 private:
  std::unique_ptr<child_process::AgentChild> child_;
  std::shared_ptr<OutputQueue> output_;
  discovery::ProcessIdentity identity_;
  std::chrono::steady_clock::time_point started_;
};

// The start checks, then the supervision loop; returns only a fatal code.
boost::asio::awaitable<Code> run(const Services& services);

// The start checks alone: the instance lock held for the broker's life. A
// broker that another user could have replaced runs nothing: like a
// program outside its bundle, "bundle_unavailable".
std::expected<vault::HeldLock, Code> start_checks(const Services& services);

}  // namespace virelant::background_broker
