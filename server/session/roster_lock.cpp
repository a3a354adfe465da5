/*
 * Decides whether the shared roster can still be used after a holder failed while changing it, and
 * sends its state to viewers. The lock remembers such a failure, and the next lock_roster checks
 * the data: an intact roster is kept, a broken one is emptied and flagged so that registrations
 * are refused. The guard that quarantined it sends the emptied roster after unlocking. The two
 * sweeps and the Admin check take the lock directly and leave the failure mark for lock_roster to
 * judge. Messages are built under the lock and sent outside it.
 */
#include "server/session/roster_lock.hpp"

#include <exception>
#include <set>

#include "server/core/app_state.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/task.hpp"
#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace virelant::session {
namespace {

using logging::Level;

// What the sessions code asks of the roster (idle sweep, Admin checks).
class RosterAccess final : public LiveRosterAccess {
 public:
  // Weak, because AppState owns this object through live_roster and a strong pointer back would
  // keep both alive for good.
  explicit RosterAccess(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

  bool is_admin(std::string_view token) const override {
    auto state = state_.lock();
    if (!state) return false;
    auto guard = state->roster->lock();
    return guard->is_admin(token);
  }

  // Drops idle entries and returns their keys; it sends no presence itself.
  std::vector<std::string> remove_idle_sessions(std::chrono::seconds timeout) override {
    std::vector<std::string> removed;
    auto state = state_.lock();
    if (!state) return removed;
    auto guard = state->roster->lock();
    auto& roster = *guard;
    const auto now = LiveClock::now();
    // Seconds become the clock's finer unit here, so a huge timeout is clamped to the largest
    // duration and does not overflow.
    const auto limit = base::saturating_duration_cast<LiveClock::duration>(timeout);
    // Walks from the end so that erasing an entry does not shift those still to be visited.
    for (auto i = roster.sessions.size(); i-- > 0;) {
      auto& s = roster.sessions[i];
      // Age counts from the connection time, and an entry exactly at the limit stays. The Admin
      // and the controller are spared however old they are.
      if (s.is_admin || s.control_role != ControlRole::Idle || now - s.connected_at <= limit) continue;
      s.authority->revoke_with_scope(false);
      // Copied because the reference dies with the erase below, while key and label are still
      // needed.
      const std::string key = s.session_key;
      const std::string label = s.label;
      std::erase_if(roster.pending_requests, [&](const PendingRequest& r) { return r.session_key == key; });
      roster.sessions.erase(roster.sessions.begin() + static_cast<std::ptrdiff_t>(i));
      logging::log(Level::Info, logging::kDefaultTarget, "Idle session timed out: " + label);
      removed.push_back(key);
    }
    return removed;
  }

  void broadcast_presence() override {
    // The qualified name reaches the free function; unqualified, this method would call itself.
    if (auto state = state_.lock()) session::broadcast_presence(*state);
  }

 private:
  std::weak_ptr<AppState> state_;
};

// Runs under the roster lock. The handler goes first, while the sessions are still listed, and
// authorities are revoked before the list is cleared, since connections may hold their own
// references to them.
void quarantine(AppState& state, PresenceSessions& roster) {
  if (state.quarantine_handler) state.quarantine_handler->on_quarantine(state);
  // Only the first quarantine asks for the follow-up broadcast.
  if (!roster.quarantined) roster.poison_cleanup_pending = true;
  for (auto& s : roster.sessions) s.authority->revoke_with_scope(true);
  roster.sessions.clear();
  roster.pending_requests.clear();
  roster.admin_session_id.reset();
  roster.controller_session_id.reset();
  roster.upload_picker = UploadPickerNone{};
  roster.quarantined = true;
}

}  // namespace

void install_live_state(const std::shared_ptr<AppState>& state, const PresenceConfig& config) {
  state->roster = std::make_shared<async::PoisonMutex<PresenceSessions>>();
  state->viewer_events = async::broadcast_channel<std::string>(kViewerEventCapacity).first;
  // Needs the shared pointer, from which the weak back reference is made.
  state->live_roster = std::make_shared<RosterAccess>(state);
  state->controller_release_grace = config.controller_release_grace;
  state->upload_requires_controller = config.upload_requires_controller;
  state->control_request_ttl = config.control_request_ttl;
}

std::optional<std::string_view> roster_invariant_violation(const PresenceSessions& r) {
  // Zero and the maximum are both treated as a counter that has run out of its range.
  if (r.next_connection_id == 0 || r.next_connection_id == UINT64_MAX || r.next_device_number == 0 ||
      r.next_device_number == UINT32_MAX)
    return "invalid_connection_counter";
  // An empty quarantined roster counts as consistent, so poisoning it again does not quarantine it
  // twice.
  if (r.quarantined) {
    if (!r.sessions.empty() || !r.pending_requests.empty() || r.admin_session_id || r.controller_session_id)
      return "quarantined_authority_present";
    return std::nullopt;
  }
  std::set<std::string_view> keys;
  std::set<std::string_view> ids;
  std::set<std::uint64_t> connections;
  for (const auto& s : r.sessions) {
    // Issued ids lie below the next one: with next_connection_id at 3, only 1 and 2 can be in use.
    if (s.session_key.empty() || s.public_id.empty() || s.removed || s.connection_id == 0 ||
        s.connection_id >= r.next_connection_id || !s.authority ||
        s.authority->connection_id() != s.connection_id || s.authority->is_revoked())
      return "invalid_registration_identity";
    // The sets hold views into the roster's strings, which stay unchanged during this check.
    if (!keys.insert(s.session_key).second || !ids.insert(s.public_id).second ||
        !connections.insert(s.connection_id).second)
      return "duplicate_registration_identity";
    // An empty Admin id equals no key, so a flagged entry is then a mismatch as well.
    if (s.is_admin != (r.admin_session_id == s.session_key)) return "admin_role_mismatch";
    if ((s.control_role == ControlRole::Controller) != (r.controller_session_id == s.session_key))
      return "controller_role_mismatch";
  }
  // A roster with sessions must have a registered Admin, and an empty one must have none.
  if (r.sessions.empty() ? r.admin_session_id.has_value()
                         : (!r.admin_session_id || !r.find(*r.admin_session_id)))
    return "invalid_admin_reference";
  if (r.controller_session_id && !r.find(*r.controller_session_id)) return "invalid_controller_reference";
  if (r.sessions.empty() && !r.pending_requests.empty()) return "invalid_pending_request";
  std::set<std::string_view> pending;
  for (const auto& p : r.pending_requests) {
    const auto* entry = r.find(p.session_key);
    if (!pending.insert(p.session_key).second || !entry ||
        entry->control_request_status != ControlRequestStatus::Pending ||
        entry->control_role != ControlRole::Idle)
      return "invalid_pending_request";
  }
  return std::nullopt;
}

RosterGuard::RosterGuard(AppState& state, async::PoisonGuard<PresenceSessions> guard)
    : state_(&state), guard_(std::move(guard)) {}

RosterGuard::~RosterGuard() { release(); }

void RosterGuard::release() {
  // Makes a second release, or the destructor after one, do nothing.
  if (!guard_) return;
  std::optional<std::string> presence;
  auto& roster = guard_->get();
  // Taken and cleared under the lock, so exactly one holder does the follow-up. The text is built
  // here too, as the roster is out of reach once the guard is gone.
  const bool cleanup = std::exchange(roster.poison_cleanup_pending, false);
  if (cleanup) presence = roster.serialize(std::nullopt).to_json();
  // Destroying the inner guard poisons the lock when this holder is failing.
  guard_.reset();
  if (cleanup && state_->quarantine_handler) {
    state_->quarantine_handler->after_quarantine(*state_);
  }
  if (presence) state_->viewer_events.send(std::move(*presence));
}

RosterGuard lock_roster(AppState& state) {
  auto guard = state.roster->lock();
  if (!guard.was_poisoned()) return RosterGuard(state, std::move(guard));
  auto& roster = *guard;
  if (const auto reason = roster_invariant_violation(roster)) {
    logging::log(Level::Error, kLifecycleTarget,
                 "Poisoned Viewer roster inconsistent; roster authority quarantined until Agent restart",
                 {{"reason", std::string(*reason)}});
    quarantine(state, roster);
  } else {
    logging::log(Level::Warn, kLifecycleTarget,
                 "Poisoned Viewer roster recovered after invariant validation");
  }
  // Cleared only after the check or the quarantine, with the lock still held, so no other holder
  // meets an unjudged roster without its mark.
  state.roster->clear_poison();
  return RosterGuard(state, std::move(guard));
}

void broadcast_presence(AppState& state) {
  std::string text;
  {
    auto guard = lock_roster(state);
    if (guard->poison_cleanup_pending) return;  // the guard's release sends the emptied roster
    text = guard->serialize(std::nullopt).to_json();
  }
  state.viewer_events.send(std::move(text));
}

void broadcast_raw(AppState& state, std::string_view text) { state.viewer_events.send(std::string(text)); }

boost::asio::awaitable<void> run_control_request_sweep(std::shared_ptr<AppState> state,
                                                       std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await async::sleep_for(period);
    // Carried out of the inner block because broadcast_presence takes the roster lock itself and
    // the guard must be gone by then.
    bool expired = false;
    {
      // Taken directly: a poisoned lock is used as it stands and left for
      // the next lock_roster to judge.
      auto guard = state->roster->lock();
      expired = guard->expire_old_requests();
    }
    if (expired) broadcast_presence(*state);
  }
}

}  // namespace virelant::session
