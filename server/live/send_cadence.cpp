/*
 * Picks the recorded send time from which the freshness controller measures the next wait.
 */
#include "server/live/send_cadence.hpp"

namespace virelant::live {

std::chrono::nanoseconds SendCadence::delay(const media::freshness::ViewerFreshnessController& freshness,
                                            bool pointer_only, Clock::time_point now) const {
  // Either time may still be unset; the controller gets the empty optional as is.
  return freshness.cadence_delay(pointer_only ? last_send_at_ : last_screen_send_at_, now);
}

}  // namespace virelant::live
