/*
 * Switches the native input gate on and off to follow a wanted-on flag and reports the outcome as
 * JSON. Control comes in on two paths: a request sets the flag and calls reconcile, and a monitor
 * thread passes gate events to observe_native_event. Both hold the core lock across the native
 * work, then broadcast the new state under the next revision. The flag is atomic and can change
 * without that lock, so reconcile reads it again after acting. A live gate event also clears the
 * flag, so that a later reconcile does not switch the block back on by itself.
 */
#include "server/device/input_block.hpp"

#include <pthread.h>

#include <set>
#include <thread>
#include <vector>

#include "server/core/app_state.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input_block {

std::string_view input_block_state_text(InputBlockState state) {
  switch (state) {
    case InputBlockState::Inactive:
      return "inactive";
    case InputBlockState::Enabling:
      return "enabling";
    case InputBlockState::Active:
      return "active";
    case InputBlockState::Disabling:
      return "disabling";
  }
  return "inactive";
}

nlohmann::ordered_json InputBlockStatusResponse::to_json() const {
  nlohmann::ordered_json body;
  body["state"] = state;
  body["last_error"] = last_error ? nlohmann::ordered_json(*last_error) : nullptr;
  body["revision"] = revision;
  return body;
}

// Only Enabling returns early; an Active manager goes through install again. A refused install
// ends in Inactive and leaves its error in last_error_, so later status readers see it as well as
// the caller.
std::expected<void, std::string> InputBlockManager::enable() {
  if (state_ == InputBlockState::Enabling) return {};
  last_error_.reset();
  state_ = InputBlockState::Enabling;
  auto installed = gate_->install();
  if (!installed) {
    state_ = InputBlockState::Inactive;
    last_error_ = installed.error();
    return std::unexpected(installed.error());
  }
  state_ = InputBlockState::Active;
  return {};
}

// Clears the error even when the gate is already off, so switching off also wipes the message left
// by a failed enable.
void InputBlockManager::disable() {
  if (state_ != InputBlockState::Inactive) {
    state_ = InputBlockState::Disabling;
    gate_->uninstall();
    state_ = InputBlockState::Inactive;
  }
  last_error_.reset();
}

void InputBlockManager::emergency_escape_observed() {
  logging::log_info("[input-block] emergency_local_escape: restoring local input");
  gate_->uninstall();
  state_ = InputBlockState::Inactive;
  last_error_.reset();
}

// Unlike an escape, a failure keeps its message in last_error_ for status readers, until a later
// enable, disable or escape clears it.
void InputBlockManager::unexpected_failure_observed(const std::string& message) {
  logging::log_warn("[input-block] unexpected_blocker_failure: " + message);
  gate_->uninstall();
  state_ = InputBlockState::Inactive;
  last_error_ = message;
}

std::string input_block_update_json(std::optional<NativeBlockEvent> event, const InputBlockStatus& status,
                                    std::uint64_t revision) {
  nlohmann::json body;  // keys sorted
  body["event"] = event ? nlohmann::json(std::string(platform::input_block::native_block_event_text(*event)))
                        : nlohmann::json(nullptr);
  body["last_error"] = status.last_error ? nlohmann::json(*status.last_error) : nlohmann::json(nullptr);
  body["revision"] = revision;
  body["state"] = std::string(input_block_state_text(status.state));
  body["type"] = "input_block_update";
  return body.dump();
}

InputBlockStatus InputBlockCoordinator::status() const {
  std::lock_guard lock(core_mutex_);
  return core_->status();
}

InputBlockStatusResponse InputBlockCoordinator::status_response() const {
  // State and revision are read under one core lock, the same one under which they change, so the
  // pair belongs together. The call waits while a reconcile is busy in the gate.
  std::lock_guard lock(core_mutex_);
  std::uint64_t revision = 0;
  {
    std::lock_guard rev(revision_mutex_);
    revision = revision_;
  }
  const auto status = core_->status();
  return {std::string(input_block_state_text(status.state)), status.last_error, revision};
}

std::string InputBlockCoordinator::status_event_json() const {
  std::lock_guard lock(core_mutex_);
  std::uint64_t revision = 0;
  {
    std::lock_guard rev(revision_mutex_);
    revision = revision_;
  }
  return input_block_update_json(std::nullopt, core_->status(), revision);
}

std::uint64_t InputBlockCoordinator::advance_revision() {
  std::lock_guard rev(revision_mutex_);
  // Stops at the largest value instead of wrapping to 0, so a revision never falls below an
  // earlier one.
  if (revision_ != UINT64_MAX) ++revision_;
  return revision_;
}

void InputBlockCoordinator::broadcast(std::optional<NativeBlockEvent> event, const InputBlockStatus& status,
                                      std::uint64_t revision) {
  // Nobody listening is fine.
  (void)events_.send(input_block_update_json(event, status, revision));
}

std::optional<InputBlockStatus> InputBlockCoordinator::observe_native_event(
    NativeBlockEvent event, const std::optional<std::string>& message, const LiveFlag& live) {
  std::lock_guard lock(core_mutex_);
  // Tested under the core lock, so no reconcile is halfway through. With a null or cleared flag
  // the event changes nothing and is not broadcast; otherwise a late event could switch off a
  // newer block.
  if (!live || !live->load()) return std::nullopt;
  desired.store(false);
  if (event == NativeBlockEvent::EmergencyLocalEscape) {
    core_->emergency_escape_observed();
  } else {
    core_->unexpected_failure_observed(message.value_or("native tap failure"));
  }
  const auto status = core_->status();
  // Sent with the core lock still held, which keeps updates in the order of their revisions.
  broadcast(event, status, advance_revision());
  return status;
}

std::expected<InputBlockStatus, std::string> InputBlockCoordinator::reconcile() {
  std::lock_guard lock(core_mutex_);
  bool wanted = desired.load();
  std::expected<void, std::string> result;
  // Repeats until the flag is the same after the native call as before it. Example: wanted is
  // true, enable runs, and meanwhile a request stores false; the second pass disables, resets
  // result, finds false again and leaves the loop, so one broadcast reports inactive.
  for (;;) {
    if (wanted) {
      result = core_->enable();
    } else {
      core_->disable();
      result = {};
    }
    const bool now_wanted = desired.load();
    if (now_wanted == wanted) break;
    wanted = now_wanted;
  }
  const auto status = core_->status();
  broadcast(std::nullopt, status, advance_revision());
  if (wanted && !result) {
    logging::log_error("[input-block] native enable failed", {{"error", logging::quote(result.error())}});
    return std::unexpected(result.error());
  }
  return status;
}

bool request_input_block_fail_open_if_no_authenticated_sessions(AppState& state, bool auth_required) {
  if (!auth_required || !state.input_block) return false;
  // Tokens are copied out and the sessions lock is dropped before the roster lock is taken, so the
  // two are not nested here.
  std::set<std::string, std::less<>> valid;
  {
    const auto now = SessionClock::now();
    std::lock_guard lock(state.sessions.mutex);
    for (const auto& [token, info] : state.sessions.sessions) {
      // Both limits must hold. Counted in seconds, a session created at 1000 with a lifetime of
      // 3600 is out at 4600 even if expires_at is 5000.
      if (now < info.expires_at &&
          now < saturating_add(info.created_at, state.absolute_session_lifetime_secs)) {
        valid.insert(token);
      }
    }
  }
  auto roster = session::lock_roster(state);
  if (roster->quarantined) return false;
  for (const auto& s : roster->sessions) {
    if (valid.count(s.session_key)) return false;
  }
  state.input_block->desired.store(false);
  return true;
}

void monitor_input_block_events(std::shared_ptr<platform::input_block::NativeEventQueue> events,
                                std::weak_ptr<InputBlockCoordinator> coordinator) {
  for (;;) {
    auto message = events->recv();
    if (!message) return;
    // Locked anew for each event and dropped before the next recv, so a waiting monitor does not
    // keep the coordinator alive.
    auto strong = coordinator.lock();
    if (!strong) return;
    const auto status = strong->observe_native_event(message->event, std::nullopt, message->live);
    const std::string event_text(platform::input_block::native_block_event_text(message->event));
    if (!status) {
      logging::log_debug("[input-block] discarded stale native event from retired tap session",
                         {{"event", event_text}});
    } else if (message->event == NativeBlockEvent::EmergencyLocalEscape) {
      logging::log_info("[input-block] emergency_local_escape observed, state=" +
                        std::string(input_block_state_text(status->state)));
    } else {
      logging::log_warn("[input-block] unexpected_blocker_failure failed open, state=" +
                        std::string(input_block_state_text(status->state)));
    }
  }
}

std::shared_ptr<InputBlockCoordinator> start_input_block(async::BroadcastSender<std::string> events,
                                                         std::unique_ptr<InputGate> gate) {
  // Must come before the gate is moved into the manager below.
  auto receiver = gate->take_event_receiver();
  auto coordinator = std::make_shared<InputBlockCoordinator>(
      std::move(events), std::make_unique<InputBlockManager>(std::move(gate)));
  if (receiver) {
    try {
      std::thread([receiver, weak = std::weak_ptr<InputBlockCoordinator>(coordinator)] {
        // Linux allows 15 characters in a thread name, and this one uses them all.
        pthread_setname_np(pthread_self(), "input-block-mon");
        monitor_input_block_events(receiver, weak);
      }).detach();
    } catch (const std::system_error& e) {
      logging::log_warn(std::string("[input-block] native event monitor unavailable: ") + e.what());
    }
  }
  logging::log_info("[input-block] initial_state=inactive runtime_only=true");
  return coordinator;
}

}  // namespace virelant::device::input_block
