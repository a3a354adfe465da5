/*
 * Switches an overlay over the displays on and off while keeping its windows out of screen
 * capture. PrivacyScreenManager runs the steps and holds the state; AgentCaptureExclusion asks the
 * capture side to leave windows out and waits for its answer. PrivacyScreenCoordinator serialises
 * access with a mutex, broadcasts the state after each attempt that reaches the core, and uses a
 * generation counter so that a disable can overtake an enable still in progress. A monitor thread
 * reports overlay exits, which bring the state back to off.
 */
#include "server/device/privacy_screen.hpp"

#include <cassert>

#include <pthread.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/session/connection_authority.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::privacy_screen {
namespace {

// Applied twice in set_excluded_window_ids, once to get into the channel and once for the reply,
// so one call can block for about ten seconds.
constexpr auto kExclusionReplyLimit = std::chrono::seconds(5);

// A missing actor means the agent acted by itself and is logged as "system".
std::string actor_or_system(std::optional<std::string_view> actor) {
  return std::string(actor.value_or("system"));
}

}  // namespace

// The literals live for the whole program, so the returned view stays valid. Clients see these
// words in the event and in the status.
std::string_view privacy_screen_state_text(PrivacyScreenState state) {
  switch (state) {
    case PrivacyScreenState::Off:
      return "off";
    case PrivacyScreenState::Enabling:
      return "enabling";
    case PrivacyScreenState::On:
      return "on";
    case PrivacyScreenState::Disabling:
      return "disabling";
    case PrivacyScreenState::Failed:
      return "failed";
  }
  return "off";
}

// The words serve both as a log field and as part of the log message, which keeps different
// reasons apart when lines are coalesced.
logging::Words disable_reason_text(PrivacyScreenDisableReason reason) {
  switch (reason) {
    case PrivacyScreenDisableReason::RemoteRequest:
      return "remote_request";
    case PrivacyScreenDisableReason::LastSessionDisconnected:
      return "last_session_disconnected";
    case PrivacyScreenDisableReason::BeforeReboot:
      return "before_reboot";
    case PrivacyScreenDisableReason::AgentShutdown:
      return "agent_shutdown";
    case PrivacyScreenDisableReason::Diagnostic:
      return "diagnostic";
  }
  return "remote_request";
}

// For state on this gives {"state":"on","type":"privacy_screen_update"}.
std::string privacy_screen_event(std::string_view state_text) {
  nlohmann::json body;  // keys sorted
  body["state"] = std::string(state_text);
  body["type"] = "privacy_screen_update";
  return body.dump();
}

// Sends the full list of windows to leave out, and an empty list clears the exclusion. Returns the
// capture side's own result, or an error if the channel is closed or a time limit passes.
VoidResult AgentCaptureExclusion::set_excluded_window_ids(const std::vector<std::uint32_t>& ids) {
  // Waits for the capture supervisor's reply: never on a run-time thread.
  assert(async::may_block_here() && "the exclusion is asked for on a blocking thread");
  auto channel = async::oneshot<media::ExclusionReply>();
  media::CaptureControl message = media::SetPrivacyExcludedWindowIds{ids, std::move(channel.first)};
  // Waits for room in the bounded channel, as long as the reply may take.
  const auto deadline = std::chrono::steady_clock::now() + kExclusionReplyLimit;
  for (;;) {
    const auto sent = capture_control_.try_send(std::move(message));
    if (sent == async::TrySendResult::Ok) break;
    // A closed channel will not take messages again, so this fails at once without waiting for the
    // deadline.
    if (sent == async::TrySendResult::Closed) {
      return std::unexpected(std::string("screen capture task is not available"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("ScreenCaptureKit exclusion update timed out"));
    }
    // Only a channel without room gets here; the short sleep avoids spinning until there is space.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The wait for the reply starts a fresh limit, whatever time the sending took.
  auto reply = channel.second.recv_blocking(
      std::chrono::duration_cast<std::chrono::milliseconds>(kExclusionReplyLimit));
  if (!reply) return std::unexpected(std::string("ScreenCaptureKit exclusion update timed out"));
  return *reply;
}

// Common exit for a failed enable: clears the exclusion and ends in Off, so that a later enable
// can try again. A failure of the clearing is dropped in favour of the error that caused it. Under
// the coordinator's lock, status() does not get to see the brief Failed state.
VoidResult PrivacyScreenManager::fail_enable(std::string error) {
  state_ = PrivacyScreenState::Failed;
  session_.reset();
  (void)exclusion_->set_excluded_window_ids({});
  state_ = PrivacyScreenState::Off;
  return std::unexpected(std::move(error));
}

// Stages the overlay hidden, excludes its windows from capture, and only then shows it. Until the
// last step succeeds the session is held in a local variable, so each failure path stops it there
// and session_ is set only for an overlay that is up. Calling it while on does nothing and
// succeeds.
VoidResult PrivacyScreenManager::enable() {
  if (state_ == PrivacyScreenState::Enabling || state_ == PrivacyScreenState::On) return {};
  state_ = PrivacyScreenState::Enabling;
  auto staged = factory_->stage();
  if (!staged) return fail_enable(staged.error());
  std::unique_ptr<OverlaySession> session = std::move(*staged);
  const auto ids = session->window_ids();
  // Without window ids there is nothing to exclude, and the empty list would mean "clear", so this
  // counts as a failure.
  if (ids.empty()) {
    (void)session->stop();
    return fail_enable("Privacy Screen helper created no display overlays");
  }
  if (auto excluded = exclusion_->set_excluded_window_ids(ids); !excluded) {
    (void)session->stop();
    return fail_enable("could not exclude Privacy Screen windows: " + excluded.error());
  }
  // Shown only once capture already leaves the windows out.
  if (auto shown = session->show(); !shown) {
    (void)session->stop();
    (void)exclusion_->set_excluded_window_ids({});
    return fail_enable("could not reveal Privacy Screen safely: " + shown.error());
  }
  session_ = std::move(session);
  state_ = PrivacyScreenState::On;
  return {};
}

// Stops the overlay first and clears the exclusion second; the other way round, capture could pick
// up the overlay while it is still shown. The second step runs even if the first fails, and the
// errors are joined when both do.
VoidResult PrivacyScreenManager::disable() {
  if (state_ == PrivacyScreenState::Off) return {};
  state_ = PrivacyScreenState::Disabling;
  VoidResult r1;
  if (session_) {
    r1 = session_->stop();
    session_.reset();
  }
  const VoidResult r2 = exclusion_->set_excluded_window_ids({});
  // Off is set whatever the two results are, so a repeated disable returns success at once without
  // another attempt.
  state_ = PrivacyScreenState::Off;
  if (!r1 && !r2) {
    return std::unexpected("overlay cleanup failed (" + r1.error() + "); capture cleanup failed (" +
                           r2.error() + ")");
  }
  if (!r1) return r1;
  return r2;
}

// For an overlay that ended by itself: there is nothing to stop, only the capture exclusion to
// clear. When the state is already Off, as after a normal disable, the exclusion is left alone.
VoidResult PrivacyScreenManager::overlay_exited() {
  session_.reset();  // reaps the program
  if (state_ == PrivacyScreenState::Off) return {};
  state_ = PrivacyScreenState::Disabling;
  const VoidResult cleared = exclusion_->set_excluded_window_ids({});
  state_ = PrivacyScreenState::Off;
  return cleared;
}

// Takes the same mutex as the switching calls, so it waits for a running enable or disable and
// reports the settled state.
std::string PrivacyScreenCoordinator::status() const {
  std::lock_guard lock(mutex_);
  return std::string(privacy_screen_state_text(core_->status()));
}

// The caller must hold mutex_, so that events go out in the order of the state changes.
void PrivacyScreenCoordinator::send_event_locked() {
  (void)events_.send(privacy_screen_event(privacy_screen_state_text(core_->status())));
}

// Takes no lock, so it reaches an enable that is holding the mutex. The flag refuses further
// enables too, as nothing in this code sets it back to false.
void PrivacyScreenCoordinator::revoke_enabling() {
  enable_revoked_.store(true, std::memory_order_release);
  intent_generation_.fetch_add(1);
}

// Core of both enable calls. still_stands tells whether the request is still valid, and is asked
// twice because things can change both while waiting for the lock and during the slow native
// enable.
template <class StillStands>
std::expected<std::string, std::string> PrivacyScreenCoordinator::locked_enable(std::string_view actor_role,
                                                                                logging::Cause cause,
                                                                                StillStands still_stands) {
  VoidResult r;
  {
    std::lock_guard lock(mutex_);
    // Nothing has been changed yet, so this leaves without an event.
    if (!still_stands()) return std::unexpected(std::string(kEnableRevoked));
    r = core_->enable();
    // A disable raises the generation before it waits for the lock, say from 7 to 8. An enable
    // that started with 7 notices this here and undoes itself.
    if (!still_stands()) {
      if (auto undone = core_->disable(); !undone) {
        // Only logged: the caller is still told that the enable was revoked.
        logging::log_error("Invalidated Privacy Screen enable cleanup failed",
                           {{"error", logging::quote(undone.error())}});
      }
      r = std::unexpected(std::string(kEnableRevoked));
    }
    // Sent for failures too, so that clients learn the state the attempt ended in.
    send_event_locked();
    if (r) return std::string(privacy_screen_state_text(core_->status()));
  }
  // Revocation is recognised by its text and logged as information, not as an error. By now the
  // lock is released.
  if (r.error() == kEnableRevoked) {
    logging::client_line(cause, logging::Level::Info, "Privacy Screen enable invalidated by lifecycle intent",
                         {}, {{"actor_role", std::string(actor_role)}});
  } else {
    logging::client_line(cause, logging::Level::Error, "Privacy Screen native enable failed", {},
                         {{"actor_role", std::string(actor_role)}, {"error", logging::quote(r.error())}});
  }
  return std::unexpected(r.error());
}

// Takes the generation at entry, so any disable from then on cancels the request.
std::expected<std::string, std::string> PrivacyScreenCoordinator::enable(std::string_view actor_role) {
  const std::uint64_t generation = intent_generation();
  // The operator's diagnostic toggle.
  const logging::Cause cause = logging::Cause::agent();
  logging::client_line(cause, logging::Level::Info,
                       "Privacy Screen enable requested by authenticated remote session", {},
                       {{"actor_role", std::string(actor_role)}});
  return locked_enable(actor_role, cause, [&] {
    return intent_generation() == generation && !enable_revoked_.load(std::memory_order_acquire);
  });
}

// The generation comes from the caller, so a disable issued between the request and this call also
// cancels it. The enable further depends on the session that asked for it.
std::expected<std::string, std::string> PrivacyScreenCoordinator::enable_if_authorized(
    std::string_view actor_role, std::uint64_t generation, const AuthorityContext& context) {
  const logging::Cause cause = session_cause(context.session_token);
  logging::client_line(cause, logging::Level::Info,
                       "Privacy Screen enable requested by authenticated remote session", {},
                       {{"actor_role", std::string(actor_role)}});
  // Both pointers are tested before use by the order of the conditions. Since the check is
  // repeated after the native enable, a session that ends or loses its role meanwhile gets the
  // overlay rolled back.
  return locked_enable(actor_role, cause, [&] {
    return intent_generation() == generation && !enable_revoked_.load(std::memory_order_acquire) &&
           context.authority && !context.authority->is_revoked() &&
           context.authority->role_work_generation() == context.role_work_generation && context.state &&
           validate_session(context.session_token, *context.state);
  });
}

std::expected<std::string, std::string> PrivacyScreenCoordinator::disable(
    PrivacyScreenDisableReason reason, std::optional<std::string_view> actor_role, logging::Cause cause) {
  // Once the agent is stopping nothing switches it on again: capture goes
  // next, and an overlay shown after this switch-off would stay up.
  if (reason == PrivacyScreenDisableReason::AgentShutdown)
    enable_revoked_.store(true, std::memory_order_release);
  // Before waiting for the lock: an enable in progress rolls itself back.
  intent_generation_.fetch_add(1);
  // A remote Admin may ask as often as it likes: coalesced per reason.
  const logging::Words reason_words = disable_reason_text(reason);
  const std::string reason_text(reason_words.view());
  logging::client_line(cause, logging::Level::Info, {"Privacy Screen disable requested", reason_words}, {},
                       {{"reason", reason_text}, {"actor_role", actor_or_system(actor_role)}});
  VoidResult r;
  std::string state;
  {
    // Waits here for a running enable to finish. If that enable missed the new generation and
    // stayed on, this call switches it off.
    std::lock_guard lock(mutex_);
    r = core_->disable();
    state = privacy_screen_state_text(core_->status());
    send_event_locked();
  }
  if (!r) {
    logging::client_line(cause, logging::Level::Error, {"Privacy Screen native disable failed", reason_words},
                         {}, {{"reason", reason_text}, {"error", logging::quote(r.error())}});
    return std::unexpected(r.error());
  }
  return state;
}

// Called by the exit monitor thread when the overlay program has ended. It brings the core and the
// clients into line with what already happened on the display.
std::expected<std::string, std::string> PrivacyScreenCoordinator::local_recovery_observed() {
  VoidResult r;
  std::string state;
  {
    std::lock_guard lock(mutex_);
    r = core_->overlay_exited();
    state = privacy_screen_state_text(core_->status());
    send_event_locked();
  }
  logging::log_info("Privacy Screen local recovery observed; state synchronized");
  if (!r) {
    logging::log_warn("Privacy Screen local recovery cleanup failed", {{"error", logging::quote(r.error())}});
    return std::unexpected(r.error());
  }
  return state;
}

std::shared_ptr<PrivacyScreenCoordinator> start_privacy_screen_with(
    async::BroadcastSender<std::string> events, std::unique_ptr<PrivacyScreenCore> core,
    std::shared_ptr<platform::privacy_overlay::ExitNotifications> exits) {
  auto coordinator = std::make_shared<PrivacyScreenCoordinator>(std::move(events), std::move(core));
  logging::log_info("[privacy-screen] initial_state=Off runtime_only=true");
  // Without exit notifications, as with the unavailable core, no monitor is started.
  if (exits) {
    try {
      // The weak pointer keeps the detached thread from holding the coordinator alive; the shared
      // exits object stays valid as long as the thread runs. The loop ends when recv returns an
      // empty result.
      std::thread([exits, weak = std::weak_ptr<PrivacyScreenCoordinator>(coordinator)] {
        // The name has 15 characters, the longest Linux accepts for a thread.
        pthread_setname_np(pthread_self(), "privacy-exitmon");
        while (exits->recv()) {
          if (auto strong = weak.lock()) (void)strong->local_recovery_observed();
        }
      }).detach();
    } catch (const std::system_error& e) {
      // Starting the thread can fail for lack of resources. The coordinator is still returned and
      // usable, but overlay exits are then not noticed.
      logging::log_error(std::string("[privacy-screen] could not start exit monitor: ") + e.what());
    }
  }
  return coordinator;
}

// Builds the real parts. If the overlay factory cannot be created, callers still get a
// coordinator, over a core that carries the error text, so they need no null check.
std::shared_ptr<PrivacyScreenCoordinator> start_privacy_screen(
    async::BroadcastSender<std::string> events, async::ChannelSender<media::CaptureControl> control) {
  auto factory = platform::privacy_overlay::ProcessOverlayFactory::create();
  if (!factory) {
    logging::log_warn("[privacy-screen] unavailable: " + factory.error());
    return start_privacy_screen_with(std::move(events),
                                     std::make_unique<UnavailablePrivacyScreen>(factory.error()), nullptr);
  }
  auto exits = factory->second;
  auto core = std::make_unique<PrivacyScreenManager>(
      std::move(factory->first), std::make_unique<AgentCaptureExclusion>(std::move(control)));
  return start_privacy_screen_with(std::move(events), std::move(core), std::move(exits));
}

}  // namespace virelant::device::privacy_screen
