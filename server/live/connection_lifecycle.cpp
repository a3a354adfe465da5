/*
 * Takes a Viewer connection out of the shared state when it ends. finish_connection does the work
 * in a fixed order: roster and upload picker under the roster lock, then input release, then the
 * device switches, then the presence broadcast. The lifecycle object adds the stop signal and the
 * sender's abort, which follow from its destruction. If a Controller left, a detached task reports
 * the role as free once the grace period has passed.
 */
#include "server/live/connection_lifecycle.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "server/core/app_state.hpp"
#include "server/device/fail_open.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/session/registration.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

using logging::Level;
using session::LiveClock;

void lifecycle_log(Level level, std::string_view message, std::initializer_list<logging::Field> fields = {}) {
  logging::log(level, session::kLifecycleTarget, message, fields);
}

// Takes its arguments by value because it runs on after the disconnect that spawned it. The role
// is checked after the sleep, so if someone took control meanwhile it ends without a log line or
// broadcast.
boost::asio::awaitable<void> controller_release_grace(std::shared_ptr<AppState> state, std::string label) {
  co_await async::sleep_for(
      base::saturating_duration_cast<std::chrono::steady_clock::duration>(state->controller_release_grace));
  bool vacant = false;
  {
    auto guard = session::lock_roster(*state);
    vacant = !guard->controller_session_id.has_value();
  }
  if (vacant) {
    lifecycle_log(Level::Info, "Controller released: " + label + " (grace period expired)");
    session::broadcast_presence(*state);
  }
}

}  // namespace

// metrics_guard_ must read state_, since the parameter has been moved from by then; this relies on
// state_ being declared before it.
ConnectionLifecycle::ConnectionLifecycle(std::shared_ptr<AppState> state, std::string session_key,
                                         std::uint64_t connection_id)
    : session_key_(std::move(session_key)),
      state_(std::move(state)),
      stop_signal_(async::watch_channel<bool>(false).first),
      connection_id_(connection_id),
      metrics_guard_(state_->remote_perf) {}

// The sender exists just after set_tasks(), so a lifecycle dropped earlier has nothing to abort.
ConnectionLifecycle::~ConnectionLifecycle() {
  stop_signal_.send(true);
  if (sender_task_) sender_task_->abort();
}

boost::asio::awaitable<void> ConnectionLifecycle::finish_before_tasks(
    std::unique_ptr<ConnectionLifecycle> lifecycle) {
  co_await finish_connection(lifecycle->state_, lifecycle->session_key_, lifecycle->connection_id_);
  // Comes after the await on purpose: the tasks are told to stop once the roster and input are
  // settled.
  lifecycle.reset();
}

// Returns false if no roster entry was removed, but the picker and input steps still run for the
// connection id.
boost::asio::awaitable<bool> finish_connection(std::shared_ptr<AppState> state, std::string session_key,
                                               std::uint64_t connection_id) {
  std::optional<session::RemovedSession> removed;
  bool last_session = false;
  {
    auto guard = session::lock_roster(*state);
    auto& roster = *guard;
    removed = roster.remove_session(session_key, connection_id);
    if (const auto* reserved = std::get_if<session::UploadPickerReserved>(&roster.upload_picker);
        reserved && reserved->connection_id == connection_id) {
      const auto now = session::LiveClock::now();
      const auto grace_end = base::saturating_add(now, state->controller_release_grace);
      // The earlier of the two limits wins: with 30 s left on the reservation and a grace of 10 s,
      // recovery ends after 10 s.
      const auto deadline = std::min(reserved->deadline, grace_end);
      session::UploadPickerState next = session::UploadPickerNone{};
      // The reservation survives just for a departing Controller with time left whose session is
      // alive and has a screen lease revision; otherwise the picker returns to none.
      if (removed && removed->was_controller && now < deadline) {
        // Taken while the roster lock is held, so code that needs both must lock the roster first
        // or risk a deadlock.
        std::lock_guard sessions_lock(state->sessions.mutex);
        const auto it = state->sessions.sessions.find(session_key);
        if (it != state->sessions.sessions.end() && session::session_alive(*state, it->second, now) &&
            it->second.screen_lease_revision)
          next = session::UploadPickerAwaitingRecovery{*it->second.screen_lease_revision, deadline};
      }
      roster.upload_picker = std::move(next);
    }
    last_session = removed && roster.sessions.empty();
    // Done under the roster lock, so no session can join between finding the roster empty and
    // clearing the wish.
    if (last_session) device::fail_open::clear_input_block_wish(*state);
  }
  // Whatever this connection holds is released (at most 5 s).
  co_await device::input::lifecycle::InputLifecycle::finish_connection(state, connection_id);
  if (!removed) co_return false;
  if (removed->was_controller)
    lifecycle_log(Level::Info, "Controller disconnected: " + removed->label + " — role released");
  if (removed->was_admin) {
    lifecycle_log(Level::Info, "Admin disconnected: " + removed->label + " — reassigned");
    if (!last_session) device::fail_open::note_admin_handoff(*state);
  }
  // Awaited before the broadcast, so presence goes out after the switch-off has finished.
  if (last_session) co_await device::fail_open::switch_off_after_last_session(state);
  session::broadcast_presence(*state);
  // A grace of zero starts no task; the broadcast above is then the last one from here.
  if (removed->was_controller && state->controller_release_grace.count() != 0) {
    auto executor = co_await boost::asio::this_coro::executor;
    async::spawn(executor, controller_release_grace(state, removed->label), "controller_release_grace");
  }
  co_return true;
}

// A failure is logged in any case, an abort just when it was not expected, and a normal end not at
// all.
void observe_outcome(std::string_view task_name, const async::TaskOutcome& outcome, bool early_end_expected) {
  if (outcome.is_failed()) {
    lifecycle_log(Level::Error, "Screen WebSocket task panicked", {{"task", std::string(task_name)}});
  } else if (outcome.is_aborted() && !early_end_expected) {
    lifecycle_log(Level::Warn, "Screen WebSocket task ended unexpectedly",
                  {{"task", std::string(task_name)}});
  }
}

}  // namespace virelant::live
