/*
 * Answers caret requests from one connection on a dedicated thread. CaretSession puts a request in
 * the single slot of Shared and wakes the Worker, which paces itself, checks the roster, queries
 * Accessibility, maps the result to source-image pixels and hands JSON to the reply sink. When no
 * caret can be measured, the update carries a click position or a reason instead. Stopping is a
 * flag in Shared that the worker tests after each wait and after the query, since the session does
 * not join the thread.
 */
#include "server/live/caret.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/accessibility/accessibility.hpp"
#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/live/caret_query.hpp"
#include "server/media/displays.hpp"
#include "server/session/presence_sessions.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::live::caret {

// Held by both the session and the worker through shared_ptr, because the detached worker can
// outlive the session and still needs the mutex and flags.
struct Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<CaretRequest> pending;  // under mutex
  // Written under mutex so that a waiting worker cannot miss the change.
  std::atomic<bool> stop{false};
  // True before the thread exists, so a request queued right after start() is accepted. It turns
  // false when run() ends, the thread cannot start or the session is destroyed.
  std::atomic<bool> running{true};
};

namespace {

using Clock = std::chrono::steady_clock;
using logging::Level;

// The worker's whole state; lives on the worker thread.
class Worker {
 public:
  Worker(std::shared_ptr<Shared> shared, ReplySink replies, std::shared_ptr<AppState> state,
         std::string session_key, std::uint64_t connection_id, CaretWorkerOptions options)
      : shared_(std::move(shared)),
        replies_(std::move(replies)),
        state_(std::move(state)),
        session_key_(std::move(session_key)),
        connection_id_(connection_id),
        options_(std::move(options)) {
    if (!options_.accessibility) options_.accessibility = platform::accessibility::system_accessibility();
  }

  // Catches everything because an exception leaving a thread function would terminate the process.
  // Clearing `running` afterwards makes is_alive() false, so later requests are dropped and not
  // left waiting in the slot.
  void run() {
    try {
      loop();
    } catch (const std::exception& e) {
      logging::client_line(session_cause(session_key_), Level::Error, "Caret worker failed", {},
                           {{"error", logging::quote(e.what())}});
    } catch (...) {
      logging::client_line(session_cause(session_key_), Level::Error, "Caret worker failed");
    }
    shared_->running.store(false);
  }

 private:
  bool stopping() const { return shared_->stop.load(); }

  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

  void sleep(Clock::duration duration) {
    if (duration <= Clock::duration::zero()) return;
    if (options_.sleep) {
      options_.sleep(duration);
      return;
    }
    std::unique_lock lock(shared_->mutex);
    // The predicate tests only the stop flag, so a request arriving meanwhile wakes the thread but
    // does not shorten the pause.
    shared_->wake.wait_for(lock, duration, [&] { return stopping(); });
  }

  // Blocks until a request is pending or the session ends.
  std::optional<CaretRequest> next_request() {
    std::unique_lock lock(shared_->mutex);
    shared_->wake.wait(lock, [&] { return stopping() || shared_->pending.has_value(); });
    // Stop wins over a waiting request. Otherwise the slot is emptied under the lock, leaving it
    // free for the next request while this one is being answered.
    if (stopping()) return std::nullopt;
    return std::exchange(shared_->pending, std::nullopt);
  }

  void loop() {
    while (auto next = next_request()) {
      CaretRequest request = std::move(*next);

      // Only input is spaced, and only after an earlier query. With 90 ms spacing, an input taken
      // up 30 ms after the last query sleeps for 60 ms; a click or watch start skips this wait.
      if (request.trigger == CaretTrigger::Input && last_query_) {
        const auto elapsed = now() - *last_query_;
        if (elapsed < options_.input_spacing) {
          sleep(options_.input_spacing - elapsed);
          if (stopping()) return;
          // Whatever arrived while spacing out is newer: answer that instead.
          std::lock_guard lock(shared_->mutex);
          // The replacement may be a click or a watch start, which is why the trigger is tested
          // again below for the settle delay.
          if (shared_->pending) request = std::move(*std::exchange(shared_->pending, std::nullopt));
        }
      }

      // Checked after the spacing wait and before Accessibility is asked. A refused request is
      // dropped without an answer, and the worker stays alive for the next one.
      if (!authorized(*state_, session_key_, connection_id_)) continue;

      if (request.trigger != CaretTrigger::Input) {
        sleep(options_.settle_delay);
        if (stopping()) return;
      }

      // Taken after the settle delay and before the query, so spacing runs from start to start:
      // after a query that takes longer than the spacing, the next input does not wait.
      last_query_ = now();
      const CaretUpdate update = measure(request);

      if (stopping()) return;
      // Control may have changed hands during the query, so the measured position is discarded if
      // this connection no longer holds it.
      if (!authorized(*state_, session_key_, connection_id_)) continue;
      // A full or closed queue loses the update; the next trigger answers.
      (void)replies_(update.to_json());
    }
  }

  // Both failures, no focused caret and a caret that cannot be mapped to the display, lead to the
  // same fallback with their own reason.
  CaretUpdate measure(const CaretRequest& request) {
    auto ax = query_focused_caret(*options_.accessibility);
    if (!ax) return fallback_or_unavailable(request, ax.error(), tap_fallback_used_);
    const geometry::DisplayGeometry display{request.display_origin_x, request.display_origin_y,
                                            request.display_width, request.display_height};
    auto mapped = geometry::map_ax_caret(*ax, display, request.source_width, request.source_height);
    if (!mapped) return fallback_or_unavailable(request, mapped.error(), tap_fallback_used_);
    return caret_update(request, *mapped);
  }

  std::shared_ptr<Shared> shared_;
  ReplySink replies_;
  std::shared_ptr<AppState> state_;
  std::string session_key_;
  std::uint64_t connection_id_;
  CaretWorkerOptions options_;
  std::optional<Clock::time_point> last_query_;
  // Belongs to the worker and not to a token, so rekey() does not grant another fallback.
  bool tap_fallback_used_ = false;
};

// The range is half-open: at width 1920, x = 1919.5 is inside and x = 1920 is not.
bool inside_source(double x, double y, std::uint32_t width, std::uint32_t height) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && x < width && y < height;
}

// Echoes the request's identifiers so the receiver can match the answer to its trigger. Geometry
// and reason stay unset, and to_json() leaves out whatever the caller does not fill in.
CaretUpdate base_update(const CaretRequest& request, CaretSource source) {
  CaretUpdate update;
  update.token = request.watch_token;
  update.request_id = request.request_id;
  update.trigger = request.trigger;
  update.tap_id = request.tap_id;
  update.source = source;
  update.display_id = request.display_id;
  update.source_width = request.source_width;
  update.source_height = request.source_height;
  return update;
}

}  // namespace

std::string_view caret_trigger_text(CaretTrigger trigger) {
  switch (trigger) {
    case CaretTrigger::WatchStart:
      return "watch_start";
    case CaretTrigger::Tap:
      return "tap";
    case CaretTrigger::Input:
      break;
  }
  return "input";
}

std::string_view caret_source_text(CaretSource source) {
  switch (source) {
    case CaretSource::Caret:
      return "caret";
    case CaretSource::Tap:
      return "tap";
    case CaretSource::Unavailable:
      break;
  }
  return "unavailable";
}

std::optional<CaretRequest> build_caret_request(const AppState& state, const media::FrameWatchValue& latest,
                                                std::string token, std::uint64_t request_id,
                                                CaretTrigger trigger, std::optional<std::uint64_t> tap_id,
                                                std::optional<std::pair<double, double>> tap_position) {
  // Each missing piece ends in nullopt, including a frame whose display is no longer listed in the
  // snapshot.
  if (!latest || !latest->display || !latest->frame) return std::nullopt;
  const std::uint32_t source_width = latest->frame->width;
  const std::uint32_t source_height = latest->frame->height;
  if (source_width == 0 || source_height == 0) return std::nullopt;
  if (!state.displays) return std::nullopt;
  const auto snapshot = state.displays->snapshot();
  if (!snapshot) return std::nullopt;
  // Points into `snapshot`, which must stay in scope until the fields are copied below.
  const media::DisplayInfo* display = nullptr;
  for (const auto& d : snapshot->displays) {
    if (d.id == *latest->display) display = &d;
  }
  if (!display || display->width == 0 || display->height == 0 || display->bounds_width == 0 ||
      display->bounds_height == 0)
    return std::nullopt;

  CaretRequest request;
  request.trigger = trigger;
  request.tap_id = trigger == CaretTrigger::Tap ? tap_id : std::nullopt;
  // A click outside the image still makes a request, but without a position, so it can be answered
  // by a measured caret and not by the click fallback.
  if (trigger == CaretTrigger::Tap && tap_position &&
      inside_source(tap_position->first, tap_position->second, source_width, source_height))
    request.tap_position = tap_position;
  request.watch_token = std::move(token);
  request.request_id = request_id;
  request.display_origin_x = display->origin_x;
  request.display_origin_y = display->origin_y;
  // The bounds, not the display's own width and height, are in Accessibility units; the frame size
  // is kept separately as the mapping's target.
  request.display_width = display->bounds_width;
  request.display_height = display->bounds_height;
  request.display_id = display->id;
  request.source_width = source_width;
  request.source_height = source_height;
  return request;
}

std::string CaretUpdate::to_json() const {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of keys
  // in the text.
  nlohmann::ordered_json j;
  j["type"] = "caret_update";
  j["token"] = token;
  j["requestId"] = request_id;
  j["trigger"] = caret_trigger_text(trigger);
  if (tap_id) j["tapId"] = *tap_id;
  j["source"] = caret_source_text(source);
  if (reason) j["reason"] = caret_reason_text(*reason);
  if (x) j["x"] = round_two_decimals(*x);
  if (y) j["y"] = round_two_decimals(*y);
  if (width) j["width"] = round_two_decimals(*width);
  if (height) j["height"] = round_two_decimals(*height);
  if (line_height) j["lineHeight"] = round_two_decimals(*line_height);
  j["multiline"] = multiline;
  j["displayId"] = display_id;
  j["sourceWidth"] = source_width;
  j["sourceHeight"] = source_height;
  return j.dump();
}

CaretUpdate caret_update(const CaretRequest& request, const MappedCaret& caret) {
  CaretUpdate update = base_update(request, CaretSource::Caret);
  update.x = caret.x;
  update.y = caret.y;
  update.width = caret.width;
  update.height = caret.height;
  update.line_height = caret.line_height;
  update.multiline = caret.multiline;
  return update;
}

CaretUpdate fallback_or_unavailable(const CaretRequest& request, CaretReason reason,
                                    bool& tap_fallback_used) {
  // The reason passes through unchanged when no fallback applies, so the receiver still learns why
  // a later click got no position.
  const bool may_fall_back = request.trigger == CaretTrigger::Tap && reason != CaretReason::Secure &&
                             reason != CaretReason::Offscreen;
  if (may_fall_back && !tap_fallback_used && request.tap_position &&
      inside_source(request.tap_position->first, request.tap_position->second, request.source_width,
                    request.source_height)) {
    // Set only when the click position is really used; a click without a usable position does not
    // spend the one fallback.
    tap_fallback_used = true;
    CaretUpdate update = base_update(request, CaretSource::Tap);
    update.x = request.tap_position->first;
    update.y = request.tap_position->second;
    update.width = 1;
    update.height = 1;
    return update;
  }
  CaretUpdate update = base_update(request, CaretSource::Unavailable);
  update.reason = reason;
  return update;
}

// Holds the roster lock for all the checks, so they see one consistent state. Comparing
// connection_id as well as the key refuses a worker whose session has since been taken over by a
// newer connection.
bool authorized(AppState& state, std::string_view session_key, std::uint64_t connection_id) {
  if (!state.roster) return false;
  auto roster = session::lock_roster(state);
  if (roster->quarantined || !roster->is_controller(session_key)) return false;
  const auto* entry = roster->find(session_key);
  return entry && entry->connection_id == connection_id && !entry->removed;
}

CaretSession::CaretSession(std::shared_ptr<Shared> shared, std::string token)
    : shared_(std::move(shared)), token_(std::move(token)) {}

std::unique_ptr<CaretSession> CaretSession::start(ReplySink replies, std::shared_ptr<AppState> state,
                                                  std::string session_key, std::uint64_t connection_id,
                                                  std::string token) {
  return start(std::move(replies), std::move(state), std::move(session_key), connection_id, std::move(token),
               CaretWorkerOptions{});
}

std::unique_ptr<CaretSession> CaretSession::start(ReplySink replies, std::shared_ptr<AppState> state,
                                                  std::string session_key, std::uint64_t connection_id,
                                                  std::string token, CaretWorkerOptions options) {
  auto shared = std::make_shared<Shared>();
  // A caret watch is a Controller's: its session is the roster's.
  const logging::Cause cause = session_cause(session_key);
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<CaretSession> session(new CaretSession(shared, std::move(token)));
  try {
    // The thread's lambda shares ownership of the worker, which keeps it alive after the session
    // detaches the thread.
    auto worker = std::make_shared<Worker>(shared, std::move(replies), std::move(state),
                                           std::move(session_key), connection_id, std::move(options));
    session->worker_.emplace([worker] {
      pthread_setname_np(pthread_self(), "virelant-caret");
      worker->run();
    });
  } catch (const std::system_error& e) {
    // No run() will clear this flag, so it is cleared here; the caller gets a non-null session
    // that reports itself dead.
    shared->running.store(false);
    // Each caret_watch_start may try again: coalesced.
    logging::client_line(cause, Level::Warn, "Caret worker thread failed to start", {},
                         {{"error", logging::quote(e.what())}});
  }
  return session;
}

// A joinable std::jthread joins in its own destructor, so without the detach below, destroying the
// session would block until a running query ended. The worker sees the stop flag at its next check
// and then sends nothing more.
CaretSession::~CaretSession() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop.store(true);
    shared_->running.store(false);
    shared_->pending.reset();
  }
  shared_->wake.notify_all();
  // Nobody waits: a query in progress ends on its own timeout.
  if (worker_ && worker_->joinable()) worker_->detach();
}

void CaretSession::request(CaretRequest request) {
  if (request.watch_token != token_ || !is_alive()) return;
  {
    std::lock_guard lock(shared_->mutex);
    // With a click waiting, a new input is discarded but a newer click or watch start replaces it.
    // A waiting input is replaced by anything.
    auto& pending = shared_->pending;
    // An input never pushes out a waiting watch start or click.
    if (!pending || request.trigger != CaretTrigger::Input || pending->trigger == CaretTrigger::Input)
      pending = std::move(request);
  }
  shared_->wake.notify_one();
}

// The waiting request carries the old token, so it is dropped. A query already under way keeps its
// own copy of that token and may still answer with it.
bool CaretSession::rekey(std::string token) {
  if (!is_alive()) return false;
  token_ = std::move(token);
  std::lock_guard lock(shared_->mutex);
  shared_->pending.reset();
  return true;
}

bool CaretSession::is_alive() const { return shared_->running.load() && !shared_->stop.load(); }

}  // namespace virelant::live::caret
