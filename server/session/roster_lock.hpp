#pragma once
// The usual way to hold the live roster, the presence broadcasts, and the
// live members of AppState.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/session/presence_sessions.hpp"
#include "shared/async/poison_mutex.hpp"

namespace virelant::session {

inline constexpr std::size_t kViewerEventCapacity = 32;

// Creates the roster, the Viewer event channel and the sessions code's view
// of the roster in `state`, and copies the presence configuration into it.
void install_live_state(const std::shared_ptr<AppState>& state, const PresenceConfig& config);

// The first invariant the roster breaks, by name; nothing when it holds.
std::optional<std::string_view> roster_invariant_violation(const PresenceSessions& roster);

// Holds the roster lock. Released while a failure unwinds, it poisons the
// lock; after a quarantine it broadcasts the emptied roster once released.
class [[nodiscard]] RosterGuard {
 public:
  RosterGuard(AppState& state, async::PoisonGuard<PresenceSessions> guard);
  RosterGuard(RosterGuard&& other) noexcept : state_(other.state_), guard_(std::move(other.guard_)) {
    other.guard_.reset();
  }
  RosterGuard& operator=(RosterGuard&&) = delete;
  ~RosterGuard();

  PresenceSessions& operator*() const noexcept { return guard_->get(); }
  PresenceSessions* operator->() const noexcept { return &guard_->get(); }

  // Releases now (as the destructor would).
  void release();

 private:
  AppState* state_;
  std::optional<async::PoisonGuard<PresenceSessions>> guard_;
};

// What the areas above the roster switch off when it quarantines itself
// (AppState::quarantine_handler): on_quarantine runs under the roster lock,
// after_quarantine once the quarantining holder has released it.
class QuarantineHandler {
 public:
  virtual ~QuarantineHandler() = default;
  virtual void on_quarantine(AppState& state) = 0;
  virtual void after_quarantine(AppState& state) = 0;
};

// Takes the roster lock; a poisoned lock is validated and either accepted or
// quarantined for the life of the process. Never fails.
RosterGuard lock_roster(AppState& state);

// Sends the roster (no viewpoint) to every Viewer.
void broadcast_presence(AppState& state);
// Sends one text to every Viewer.
void broadcast_raw(AppState& state, std::string_view text);

inline constexpr std::chrono::seconds kControlRequestSweepPeriod{15};

// Every `period`, expires control requests and broadcasts when any did.
// Runs until aborted.
boost::asio::awaitable<void> run_control_request_sweep(
    std::shared_ptr<AppState> state, std::chrono::steady_clock::duration period = kControlRequestSweepPeriod);

}  // namespace virelant::session
