/*
 * Adds screen WebSocket connections to the roster and takes them out again, keeping the Controller
 * role across a reconnect caused by a native upload picker. Each registration issues a new lease
 * revision, which a later recovery must present. The picker state starts as a reservation by the
 * Controller's connection, turns into a wait for recovery when that connection closes, and is
 * settled by the next matching registration. The roster lock guards that state; where the sessions
 * mutex is needed too, it is taken second.
 */
#include "server/live/registration.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "server/core/app_state.hpp"
#include "server/device/fail_open.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/live/roster_lock.hpp"
#include "shared/base/uuid.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

using logging::Level;

void lifecycle_log(Level level, std::string_view message, std::initializer_list<logging::Field> fields = {}) {
  logging::log(level, kLifecycleTarget, message, fields);
}

// Alive without being extended: both lifetimes strictly ahead.
bool session_alive(const AppState& state, const SessionInfo& info, LiveClock::time_point now) {
  return now < info.expires_at && now < saturating_add(info.created_at, state.absolute_session_lifetime_secs);
}

// Compares with the room left before adding, so the sum cannot overflow: with a maximum of 100,
// now 90 and d 20, 20 exceeds 10 and the result is 100.
LiveClock::time_point saturating_deadline(LiveClock::time_point now, LiveClock::duration d) {
  if (d > LiveClock::time_point::max() - now) return LiveClock::time_point::max();
  return now + d;
}

// Announces the vacancy only if nobody has taken control during the wait. State and label are held
// by value because this task outlives the connection that started it.
boost::asio::awaitable<void> controller_release_grace(std::shared_ptr<AppState> state, std::string label) {
  co_await async::sleep_for(state->controller_release_grace);
  bool vacant = false;
  {
    auto guard = lock_roster(*state);
    vacant = !guard->controller_session_id.has_value();
  }
  if (vacant) {
    lifecycle_log(Level::Info, "Controller released: " + label + " (grace period expired)");
    broadcast_presence(*state);
  }
}

}  // namespace

// Admits a connection or returns the close code to refuse it with. Both locks stay held to the
// end, so lease check, picker state and roster entry change as one step.
std::expected<Registration, std::uint16_t> register_connection(AppState& state, std::string_view session_key,
                                                               bool has_session,
                                                               std::optional<std::string_view> user_agent,
                                                               const std::optional<ScreenConnectionRequest>& request,
                                                               LiveClock::time_point now) {
  auto guard = lock_roster(state);
  auto& roster = *guard;
  if (roster.quarantined) return std::unexpected(kCloseLeaseRejected);
  std::lock_guard sessions_lock(state.sessions.mutex);
  Registration result;
  result.screen_lease_revision = base::uuid_v7();
  const bool recovery = request && request->kind == ScreenConnectionRequest::Kind::Recovery;
  bool recover_control = false;
  if (has_session) {
    const auto it = state.sessions.sessions.find(session_key);
    if (it == state.sessions.sessions.end()) return std::unexpected(kCloseSessionGone);
    SessionInfo& info = it->second;
    if (!session_alive(state, info, now)) return std::unexpected(kCloseSessionGone);
    const auto& stored = info.screen_lease_revision;
    // Without a request, the session must hold no lease yet; an ordinary request always passes; a
    // recovery must name the stored revision. With A stored, a recovery naming A passes, while one
    // naming B or no request at all is refused.
    const bool allowed = !request ? !stored.has_value()
                         : !recovery ? true
                                     : stored.has_value() && *stored == request->revision;
    if (!allowed) return std::unexpected(kCloseLeaseRejected);
    // Must run before the stored lease is overwritten below. Any admitted connection of the
    // awaited session ends the wait, but only a recovery in time, with control still vacant, gets
    // the role back.
    if (const auto* awaiting = std::get_if<UploadPickerAwaitingRecovery>(&roster.upload_picker)) {
      if (stored && *stored == awaiting->screen_lease_revision) {
        recover_control = now < awaiting->deadline && recovery && !roster.controller_session_id;
        roster.upload_picker = UploadPickerNone{};
      }
    }
    info.screen_lease_revision = result.screen_lease_revision;
  }
  std::optional<LiveClock::time_point> carried;
  // The old connection may still be in the roster when its session reconnects. Its reservation
  // then moves to the new connection id with the deadline unchanged, so reconnecting cannot extend
  // it.
  if (const auto* reserved = std::get_if<UploadPickerReserved>(&roster.upload_picker)) {
    const auto* entry = roster.find(session_key);
    if (entry && entry->connection_id == reserved->connection_id) {
      if (has_session && recovery && now < reserved->deadline) carried = reserved->deadline;
      roster.upload_picker = UploadPickerNone{};
    }
  }
  const auto connection_id = roster.add_session(session_key, user_agent, now);
  if (!connection_id) return std::unexpected(kCloseLeaseRejected);
  result.connection_id = *connection_id;
  if (carried) roster.upload_picker = UploadPickerReserved{*connection_id, *carried};
  // The entry's role and the roster's controller id describe the same fact and have to be set
  // together.
  if (recover_control) {
    if (auto* entry = roster.find(session_key)) {
      entry->control_role = ControlRole::Controller;
      roster.controller_session_id = std::string(session_key);
      lifecycle_log(Level::Info, "Controller recovered after a native upload picker interruption");
    }
  }
  return result;
}

// Returns nothing if the entry is gone or belongs to a newer connection. Presence, public id and
// authority are read under one lock, so they agree.
std::optional<Bootstrap> bootstrap_presence(AppState& state, std::string_view session_key,
                                            std::uint64_t connection_id) {
  auto guard = lock_roster(state);
  if (guard->quarantined) return std::nullopt;
  const auto* entry = guard->find(session_key);
  if (!entry || entry->connection_id != connection_id || entry->removed) return std::nullopt;
  Bootstrap out;
  out.presence = guard->serialize(session_key).to_json();
  out.public_id = entry->public_id;
  out.authority = entry->authority;
  return out;
}

// The `state` parameter is moved from, so metrics_guard_ reads through state_, which must
// therefore be initialised first.
ConnectionLifecycle::ConnectionLifecycle(std::shared_ptr<AppState> state, std::string session_key,
                                         std::uint64_t connection_id)
    : session_key_(std::move(session_key)),
      state_(std::move(state)),
      stop_signal_(async::watch_channel<bool>(false).first),
      connection_id_(connection_id),
      metrics_guard_(state_->remote_perf) {}

ConnectionLifecycle::~ConnectionLifecycle() {
  stop_signal_.send(true);
  if (sender_task_) sender_task_->abort();
}

// Owns the lifecycle across the wait, so its tasks are stopped only after the roster and input
// cleanup is done.
boost::asio::awaitable<void> ConnectionLifecycle::finish_before_tasks(std::unique_ptr<ConnectionLifecycle> lifecycle) {
  co_await finish_connection(lifecycle->state_, lifecycle->session_key_, lifecycle->connection_id_);
  lifecycle.reset();
}

// Returns whether this connection was still in the roster. A late close of a replaced connection
// gets false and announces nothing.
boost::asio::awaitable<bool> finish_connection(std::shared_ptr<AppState> state, std::string session_key,
                                               std::uint64_t connection_id) {
  std::optional<RemovedSession> removed;
  bool last_session = false;
  {
    auto guard = lock_roster(*state);
    auto& roster = *guard;
    removed = roster.remove_session(session_key, connection_id);
    if (const auto* reserved = std::get_if<UploadPickerReserved>(&roster.upload_picker);
        reserved && reserved->connection_id == connection_id) {
      const auto now = LiveClock::now();
      const auto grace_end = saturating_deadline(now, state->controller_release_grace);
      // The earlier limit wins: with 60 s left on the reservation and a 10 s grace, recovery has
      // 10 s.
      const auto deadline = std::min(reserved->deadline, grace_end);
      UploadPickerState next = UploadPickerNone{};
      // The wait starts only for a removed Controller whose session is alive and holds a lease;
      // otherwise the reservation is dropped.
      if (removed && removed->was_controller && now < deadline) {
        std::lock_guard sessions_lock(state->sessions.mutex);
        const auto it = state->sessions.sessions.find(session_key);
        if (it != state->sessions.sessions.end() && session_alive(*state, it->second, now) &&
            it->second.screen_lease_revision)
          next = UploadPickerAwaitingRecovery{*it->second.screen_lease_revision, deadline};
      }
      roster.upload_picker = std::move(next);
    }
    last_session = removed && roster.sessions.empty();
    if (last_session) device_fail_open::clear_input_block_wish(*state);
  }
  // Whatever this connection holds is released (at most 5 s).
  co_await input::lifecycle::InputLifecycle::finish_connection(state, connection_id);
  if (!removed) co_return false;
  if (removed->was_controller) lifecycle_log(Level::Info, "Controller disconnected: " + removed->label + " — role released");
  if (removed->was_admin) {
    lifecycle_log(Level::Info, "Admin disconnected: " + removed->label + " — reassigned");
    if (!last_session) device_fail_open::note_admin_handoff(*state);
  }
  if (last_session) co_await device_fail_open::switch_off_after_last_session(state);
  broadcast_presence(*state);
  // With a grace of zero, no delayed announcement is started.
  if (removed->was_controller && state->controller_release_grace.count() != 0) {
    auto executor = co_await boost::asio::this_coro::executor;
    async::spawn(executor, controller_release_grace(state, removed->label), "controller_release_grace");
  }
  co_return true;
}

// Reserves only for the current, unrevoked connection of the Controller with a valid session; in
// every other case it quietly does nothing.
void prepare_upload_picker(AppState& state, std::string_view session_key, std::uint64_t connection_id,
                           LiveClock::time_point now) {
  if (!state.upload_requires_controller || state.controller_release_grace.count() == 0) return;
  auto guard = lock_roster(state);
  auto& roster = *guard;
  if (roster.quarantined || !roster.is_controller(session_key)) return;
  const auto* entry = roster.find(session_key);
  if (!entry || entry->connection_id != connection_id || entry->authority->is_revoked() || entry->removed) return;
  if (!validate_session(session_key, state.sessions, state.idle_session_lifetime_secs,
                        state.absolute_session_lifetime_secs, now))
    return;
  roster.upload_picker = UploadPickerReserved{connection_id, saturating_deadline(now, kUploadPickerReservation)};
}

// Leaves another connection's reservation alone, and also a wait for recovery that has already
// begun.
void cancel_upload_picker(AppState& state, std::uint64_t connection_id) {
  auto guard = lock_roster(state);
  if (const auto* reserved = std::get_if<UploadPickerReserved>(&guard->upload_picker);
      reserved && reserved->connection_id == connection_id)
    guard->upload_picker = UploadPickerNone{};
}

// A failure is logged even when an early end was expected; an abort only when it was not. Normal
// completion logs nothing.
void observe_outcome(std::string_view task_name, const async::TaskOutcome& outcome, bool early_end_expected) {
  if (outcome.is_failed()) {
    lifecycle_log(Level::Error, "Screen WebSocket task panicked", {{"task", std::string(task_name)}});
  } else if (outcome.is_aborted() && !early_end_expected) {
    lifecycle_log(Level::Warn, "Screen WebSocket task ended unexpectedly", {{"task", std::string(task_name)}});
  }
}

}  // namespace virelant::live
