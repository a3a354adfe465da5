#pragma once
// The desktop's one record of the agent it supervises: the owned child (an
// agent it launched) or the attached agent (one found running and
// verified), the state word and message the control panel shows, the
// listener URL and pairing code from the agent's output, the last listener
// verification, the log ring, and the counter and flags that keep stale
// asynchronous work from publishing.
//
// Each field has a lock of its own. The four held across waits (command_lock,
// lifecycle_lock, child, launch) are asynchronous mutexes; the rest are held
// for one read or write, never across a wait. Lock order: command_lock,
// lifecycle_lock, child, launch, then single fields; target_url or
// pairing_code before state and pid.
//
// This desktop takes journal.lock only while it holds lifecycle_lock. The
// lock file is never waited for, so without that its own commands (a
// status read beside a start or a sign-out) would find it busy.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/agent_child.hpp"
#include "apps/desktop/supervision/commit_point.hpp"
#include "apps/desktop/supervision/log_ring.hpp"
#include "apps/desktop/supervision/services.hpp"
#include "apps/desktop/supervision/settings_writer.hpp"
#include "shared/async/async_mutex.hpp"
#include "shared/base/setting.hpp"
#include "shared/discovery/agent_discovery.hpp"

namespace virelant::supervision {

using discovery::ListenerFailure;

struct ListenerVerification {
  enum class Kind { Unchecked, Verified, Failed };
  Kind kind = Kind::Unchecked;
  ListenerFailure failure = ListenerFailure::ExpectedBinaryUnavailable;  // meaningful when Failed

  static ListenerVerification unchecked() { return {}; }
  static ListenerVerification verified() { return {Kind::Verified}; }
  static ListenerVerification failed(ListenerFailure f) { return {Kind::Failed, f}; }
  bool operator==(const ListenerVerification&) const = default;
};

// The identity the owned agent must keep.
struct ManagedAgentLaunch {
  std::optional<discovery::ProcessGeneration> start;  // read right after the spawn
  std::filesystem::path executable;                   // canonical
  std::uint64_t lifecycle_generation = 0;
  std::uint32_t pid = 0;
  bool operator==(const ManagedAgentLaunch&) const = default;
};

// The agent whose listener the readiness checks inspect: its executable and
// the process (pid and start time) it must still be.
struct ListenerOwner {
  std::filesystem::path executable;
  discovery::ProcessGeneration identity;
  bool operator==(const ListenerOwner&) const = default;
};

struct ServerStatusPayload {
  std::string state;
  std::optional<std::uint32_t> pid;
  std::string message;
  std::vector<DesktopLogEntry> logs;
  std::optional<std::string> access_mode;
  std::optional<std::string> target_url;
  std::optional<std::string> pairing_code;
  std::string url_verified;
  std::optional<ListenerFailure> listener_failure;
  bool persistent = false;

  // The keys in their fixed order.
  nlohmann::ordered_json to_json() const;
};

// A value behind its own lock, for one read or one write at a time.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value with the lock held; `f` must not wait.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// A value behind an asynchronous mutex: touch `value` only while holding `mutex`.
template <class T>
struct AsyncSlot {
  async::AsyncMutex mutex;
  T value{};
};

class ServerProcessState {
 public:
  // Loads the settings file and the older agent login item's status.
  explicit ServerProcessState(Services services);
  // Kills an owned child that nobody is using right now.
  ~ServerProcessState();
  ServerProcessState(const ServerProcessState&) = delete;
  ServerProcessState& operator=(const ServerProcessState&) = delete;

  Services& services() { return services_; }

  // "Virelant is quitting." once quitting has begun.
  std::expected<void, std::string> ensure_desktop_active() const;

  ServerStatusPayload to_payload() const;

  // True while `generation` is current, the state is "starting" or
  // "running" and `pid` is the supervised process.
  bool lifecycle_can_publish_connection_state(std::uint64_t generation, std::uint32_t pid) const;

  // Whether a verification of the owned child (`owned_child`, held by the
  // caller through `child`) launched as `expected` may still be published.
  boost::asio::awaitable<bool> verifier_still_owns_lifecycle(AgentChild* owned_child,
                                                             const ManagedAgentLaunch& expected);

  // The owner of the tracked agent's listener, as `agent_pid` and `generation`
  // (read by the caller) describe it: the launch's record for an agent this
  // desktop started, the attached record (with the bundle's agent) otherwise.
  // It changes nothing.
  boost::asio::awaitable<std::expected<ListenerOwner, ListenerFailure>> diagnostic_listener_owner(
      std::optional<std::uint32_t> agent_pid, std::uint64_t generation);

  // Stores `text` as one line of visible text (base::escape_line_text); a
  // line already written that way is stored unchanged.
  void add_log(std::string_view text);
  // One line of the owned agent's output (standard-error lines come with
  // "[err] " in front), from the launch of `generation` whose child is `pid`.
  void add_agent_log(const std::string& line, std::uint64_t generation, std::uint32_t pid);

  std::uint64_t advance_generation() { return lifecycle_generation.fetch_add(1) + 1; }

  // Clears the listener URL, the pairing code, the verification and the launch.
  boost::asio::awaitable<void> clear_connection_state();
  // Forgets the attached agent and records "stopped" / "Server stopped".
  boost::asio::awaitable<void> mark_agent_stopped();

  // When the owned child has exited: reaps it, records why in `message` and
  // returns that sentence; none otherwise.
  boost::asio::awaitable<std::optional<std::string>> reap_if_exited();

  // Stops the agent this desktop launched (or a start under way); an
  // attached agent is left alone.
  boost::asio::awaitable<std::expected<void, std::string>> stop_foreground(const Committed& committed);

  // Applies `change` to the settings file through the one writer, on the
  // blocking pool; the save's error text.
  boost::asio::awaitable<std::expected<void, std::string>> change_settings(SettingsWriter::Change change,
                                                                           const Committed& committed);

  AsyncSlot<std::unique_ptr<AgentChild>> child;
  Guarded<std::string> state{std::string("stopped")};
  Guarded<LogRing> logs;
  Guarded<std::string> message;
  Guarded<std::optional<std::uint32_t>> pid;
  AsyncSlot<std::optional<ManagedAgentLaunch>> launch;
  Guarded<std::optional<discovery::ProcessIdentity>> external_agent;
  Guarded<std::optional<std::string>> access_mode;
  Guarded<std::optional<std::string>> target_url;
  Guarded<std::optional<std::string>> pairing_code;
  Guarded<ListenerVerification> listener_verification;
  Guarded<bool> persistent{false};
  async::AsyncMutex command_lock;
  async::AsyncMutex lifecycle_lock;
  std::atomic<std::uint64_t> lifecycle_generation{0};
  std::atomic<bool> logout_in_progress{false};
  std::atomic<bool> quitting{false};
  SettingsWriter settings_writer;

 private:
  // Carries the settings warnings into this log while the record lives.
  struct WarningRelay;

  Services services_;
  std::shared_ptr<WarningRelay> warning_relay_;
};

// "[desktop] Server started (PID: <pid>)": the launch's line that opens a run.
std::string server_started_line(std::uint32_t pid);

}  // namespace virelant::supervision
