#pragma once
// When a capture stream grabs the screen, draws the pointer alone, looks for
// the pointer, or sleeps: the timing rules of one stream, apart from the
// display system it reads. The stream tells it what happened and asks it
// what to do next; every instant comes from the clock given to it. One
// stream's capture thread owns it and makes every call.
#include <chrono>
#include <cstdint>
#include <optional>

#include "shared/base/time.hpp"

namespace virelant::platform::screen_capture {

// What a capture step handed out.
enum class FrameOutcome {
  Nothing,    // nothing changed: no frame
  Delivered,  // a frame without a grab: the pointer drawn over the newest one
  Grabbed,    // a frame with what the screen changed
  Ended,      // the stream failed or stops; no step follows
};

class CapturePacer {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Config {
    // The least time between two grabs that found a change (at least 1 ms).
    Duration interval;
    // Somebody can wake the stream's wait; without that the wait ends now
    // and then to look at the stop flag.
    bool wakeable = true;
  };

  struct Step {
    enum class Kind {
      Grab,     // grab what the screen changed, the pointer with it
      Pointer,  // look at the pointer; draw it over the newest frame if it changed
      Wait,     // wait for an event, a wake-up or `timeout`
    };
    Kind kind = Kind::Wait;
    // Grab: the whole screen.
    bool whole = false;
    // Wait: the longest wait; none: until something happens.
    std::optional<Duration> timeout;
    bool operator==(const Step&) const = default;
  };

  // The stream's minimum frame interval, at least 1 ms.
  static Duration interval_of(Duration minimum_frame_interval);

  CapturePacer(const base::Clock& clock, Config config);

  Duration interval() const { return config_.interval; }

  // The screen reported a change (or the capture's filter did).
  void screen_changed() { screen_due_ = true; }
  // The pointer took another shape.
  void pointer_changed() { pointer_due_ = true; }
  // A device (or synthesised input) moved the pointer: the server said so.
  void pointer_moved_by_device() { pointer_due_ = moved_by_device_ = true; }

  // The next step, as of now. `watching`: the stream draws the pointer and
  // somebody looks at the frames, so a pointer that moves without an event
  // to say so is worth looking for.
  Step next(bool watching);

  // The Grab or Pointer step that `next` asked for is done: what it handed
  // out, and whether its look found the pointer changed.
  void done(FrameOutcome outcome, bool pointer_moved);

 private:
  // When the pointer is to be looked at next, after a look.
  void looked(bool pointer_moved);

  const base::Clock& clock_;
  Config config_;
  Duration spacing_;
  Duration pointer_slack_;
  // The instant of the last `next`: what the step it asked for is counted from.
  TimePoint now_{};
  bool screen_due_ = true;
  bool whole_due_ = true;
  bool pointer_due_ = false;
  TimePoint last_grab_{};
  TimePoint last_frame_{};
  TimePoint next_look_{};
  Duration look_every_;
  bool moved_by_device_ = false;
};

}  // namespace virelant::platform::screen_capture
