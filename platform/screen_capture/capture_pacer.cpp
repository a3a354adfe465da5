#include "platform/screen_capture/capture_pacer.hpp"

#include <algorithm>
#include <utility>

namespace virelant::platform::screen_capture {
namespace {

// A resting pointer is looked for this often at least (or once per frame
// interval, when that is longer): each look is a round trip and two wake-ups.
constexpr std::chrono::milliseconds kRestingLook{250};
// Without a wake-up to end its wait, the stream looks at its stop flag this often.
constexpr std::chrono::seconds kUnwakeableWait{1};

}  // namespace

CapturePacer::Duration CapturePacer::interval_of(Duration minimum_frame_interval) {
  return std::max(minimum_frame_interval, Duration(1'000'000));
}

// Event-driven: a change is grabbed as soon as it is reported, but never
// sooner than one minimum frame interval after the previous grab that found
// one. Under continuous change the grabs come a fiftieth of an interval later
// than that: Viewer streams space their sends by the same interval counted
// from their own last send, so a capture a hair slower than they are finds
// them ready and its frame goes out at once. At the same pace the two clocks
// drift through each other's phase, and a frame waits up to a whole interval
// for its send.
//
// Input wakes the capture without changing the screen: a click, or a pointer
// that moved. Neither starts the interval: the pointer is drawn over the
// newest frame without a grab (about one such frame per interval at most), so
// the redraw that follows a click is grabbed at once. Moves that come at the
// frame rate arrive a little before or after a whole interval since the
// previous one; waiting out such a sliver would cost a wake-up for every
// move, so a pointer frame may come a sixteenth of an interval early.
CapturePacer::CapturePacer(const base::Clock& clock, Config config)
    : clock_(clock),
      config_(config),
      spacing_(config.interval + config.interval / 50),
      pointer_slack_(config.interval / 16),
      look_every_(config.interval) {}

CapturePacer::Step CapturePacer::next(bool watching) {
  now_ = clock_.now();
  if (watching && now_ >= next_look_) {
    next_look_ = now_ + look_every_;
    pointer_due_ = true;
  }
  if (screen_due_ && now_ >= last_grab_ + spacing_) {
    // The pointer is looked at with the screen.
    screen_due_ = pointer_due_ = false;
    return {.kind = Step::Kind::Grab, .whole = std::exchange(whole_due_, false)};
  }
  if (pointer_due_ && !screen_due_ && now_ + pointer_slack_ >= last_frame_ + config_.interval) {
    pointer_due_ = false;
    return {.kind = Step::Kind::Pointer};
  }
  // Sleep until the next of the clocks that matter is up: a still screen
  // costs no wake-ups.
  std::optional<TimePoint> until;
  const auto sooner = [&](TimePoint t) { until = until ? std::min(*until, t) : t; };
  if (screen_due_) sooner(last_grab_ + spacing_);
  if (pointer_due_ && !screen_due_) sooner(last_frame_ + config_.interval - pointer_slack_);
  if (watching) sooner(next_look_);
  if (!config_.wakeable) sooner(now_ + kUnwakeableWait);
  if (!until) return {};
  return {.timeout = std::max<Duration>(*until - now_, Duration::zero())};
}

void CapturePacer::done(FrameOutcome outcome, bool pointer_moved) {
  if (outcome == FrameOutcome::Ended) return;
  if (outcome == FrameOutcome::Grabbed) last_grab_ = now_;
  if (outcome != FrameOutcome::Nothing) last_frame_ = now_;
  looked(pointer_moved);
}

// While the pointer is watched, where it is is asked now and then: once per
// interval after a look found it moved (a warp being followed), less and less
// often while it rests (a warp shows within kRestingLook). Moves that devices
// and synthesised input make are reported by the server, so a look is due
// only two intervals after such a move. Unwatched, a still screen and a
// resting pointer cost no wake-up.
void CapturePacer::looked(bool pointer_moved) {
  if (pointer_moved) {
    look_every_ = config_.interval;
  } else {
    look_every_ = std::min(look_every_ * 2, std::max<Duration>(config_.interval, kRestingLook));
  }
  next_look_ = now_ + (pointer_moved && moved_by_device_ ? 2 * look_every_ : look_every_);
  moved_by_device_ = false;
}

}  // namespace virelant::platform::screen_capture
