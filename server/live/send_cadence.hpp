#pragma once
// When a Viewer stream's next image update may go: the freshness
// controller's cadence, counted from the last send for a frame that only
// moved the pointer, and from the last send that changed the screen for any
// other, so a pointer sent just before a click's redraw does not hold the
// redraw back. The caller passes every instant in.
#include <chrono>
#include <optional>

#include "server/media/freshness_controller.hpp"

namespace virelant::live {

class SendCadence {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a frame waits before its send; zero before the first send.
  std::chrono::nanoseconds delay(const media::freshness::ViewerFreshnessController& freshness,
                                 bool pointer_only, Clock::time_point now) const;

  // A send starts at `at` (its frame may still come to nothing).
  void started(Clock::time_point at) { last_send_at_ = at; }
  // The frame of the send that started last changes the screen itself.
  void screen_changed() { last_screen_send_at_ = last_send_at_; }

 private:
  std::optional<Clock::time_point> last_send_at_;
  std::optional<Clock::time_point> last_screen_send_at_;
};

}  // namespace virelant::live
