/*
 * Switches the input block and Privacy Screen off when nobody is left to control them. The work is
 * split in two: cheap steps that only clear a wish or revoke enabling, fit to run under the roster
 * lock, and slow native calls that run on the blocking pool or a detached thread. The wish has to
 * be cleared first, because reconcile() acts on it. Failures end in the log, as no caller waits
 * for a result.
 */
#include "server/device/fail_open.hpp"

#include <pthread.h>

#include <thread>

#include "server/core/app_state.hpp"
#include "server/device/device_http.hpp"
#include "server/device/input_block.hpp"
#include "server/device/privacy_screen.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::fail_open {
namespace {

// Native work off the caller's thread, for callers that must not wait.
template <class F>
void in_background(const char* name, F work) {
  // The catch covers only a thread that could not be started; the work is then dropped. Work must
  // not throw, since an exception leaving a thread's function terminates the process.
  try {
    std::thread([name, work = std::move(work)]() mutable {
      // Linux allows 15 characters plus the terminator: "input-block-exp" is exactly 15, and a
      // longer name would be rejected. The pointer is read on the new thread, so pass a string
      // literal.
      pthread_setname_np(pthread_self(), name);
      work();
    }).detach();
  } catch (const std::system_error& e) {
    logging::log_error(std::string("could not start background fail-open work: ") + e.what());
  }
}

}  // namespace

void clear_input_block_wish(AppState& state) {
  // Only the flag changes here; the block itself stays as it is until a later reconcile().
  if (state.input_block) state.input_block->desired.store(false, std::memory_order_release);
}

void note_admin_handoff(AppState& state) {
  if (state.input_block &&
      state.input_block->status().state == device::input_block::InputBlockState::Active) {
    logging::log_info("Block Target Input remains active across Admin handoff to the next session");
  }
}

namespace {

// Logs `failure` when the blocking task failed (its error prefixed with
// `task_failed`) or its work did.
template <class T>
void log_if_failed(const std::expected<std::expected<T, std::string>, std::string>& done,
                   std::string_view task_failed, std::string_view failure) {
  // Two layers can fail. The outer error means the task threw and gets the prefix, as in "Input
  // block cleanup task failed: x"; the inner one is the coordinator's own error and is logged as
  // it is.
  std::optional<std::string> error;
  if (!done) {
    error = std::string(task_failed) + done.error();
  } else if (!*done) {
    error = done->error();
  }
  if (error) logging::log_error(failure, {{"error", logging::quote(*error)}});
}

}  // namespace

// Takes the shared_ptr by value so that AppState outlives the suspensions. A Privacy Screen
// failure is logged and does not keep the input block step from running.
boost::asio::awaitable<void> switch_off_after_last_session(std::shared_ptr<AppState> state) {
  if (auto privacy = state->privacy_screen) {
    logging::log_info("Privacy Screen auto-disable requested: last authenticated session disconnected");
    auto off = [privacy] {
      return privacy->disable(device::privacy_screen::PrivacyScreenDisableReason::LastSessionDisconnected,
                              std::nullopt);
    };
    auto done = co_await device::run_task(std::move(off));
    log_if_failed(done, "Privacy Screen cleanup task failed: ",
                  "Privacy Screen auto-disable failed after last session disconnected");
  }
  if (auto block = state->input_block) {
    logging::log_info("Input block auto-disable requested: last authenticated session disconnected");
    // Does not touch the wish, so clear_input_block_wish must have run before this for the block
    // to go off.
    auto reconcile = [block] { return block->reconcile(); };
    auto done = co_await device::run_task(std::move(reconcile));
    log_if_failed(done, "Input block cleanup task failed: ",
                  "Input block auto-disable failed after last session disconnected");
  }
}

void fail_open_after_auth_expiry(const std::shared_ptr<AppState>& state, bool auth_required) {
  if (!device::input_block::request_input_block_fail_open_if_no_authenticated_sessions(*state, auth_required))
    return;
  // Captures the coordinator pointer rather than the state, so the detached thread does not depend
  // on the caller's reference.
  in_background("input-block-exp", [block = state->input_block] {
    if (auto r = block->reconcile(); !r) {
      logging::log_error("Input block fail-open reconciliation failed after auth expiry",
                         {{"error", logging::quote(r.error())}});
    }
  });
}

// Revoking matters as well as clearing the wish: an enable already under way could otherwise
// finish after the quarantine.
void mark_quarantine(AppState& state) {
  clear_input_block_wish(state);
  if (state.privacy_screen) state.privacy_screen->revoke_enabling();
}

// The thread gets its own copies of both pointers because `state` is only a reference that may end
// before it runs. Each coordinator is optional, and a failed reconcile() does not skip Privacy
// Screen.
void schedule_poison_cleanup(AppState& state) {
  in_background("poison-cleanup", [block = state.input_block, privacy = state.privacy_screen] {
    if (block) {
      if (auto r = block->reconcile(); !r) {
        logging::log_error("Poisoned-roster input-block fail-open reconciliation failed");
      }
    }
    if (privacy) {
      if (auto r = privacy->disable(
              device::privacy_screen::PrivacyScreenDisableReason::LastSessionDisconnected, std::nullopt);
          !r) {
        logging::log_error("Poisoned-roster Privacy Screen reconciliation failed");
      }
    }
  });
}

namespace {

// Splits the quarantine into its two phases: flags first, native work second. Swapping them would
// let reconcile() run while the block is still wished on.
class FailOpenOnQuarantine final : public session::QuarantineHandler {
 public:
  void on_quarantine(AppState& state) override { mark_quarantine(state); }
  void after_quarantine(AppState& state) override { schedule_poison_cleanup(state); }
};

}  // namespace

std::shared_ptr<session::QuarantineHandler> quarantine_handler() {
  return std::make_shared<FailOpenOnQuarantine>();
}

}  // namespace virelant::device::fail_open
