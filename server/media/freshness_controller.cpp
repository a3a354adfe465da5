/*
 * Turns measured send times and frame gaps into a pressure state, a resolution tier and a wait
 * before the next send. A recorded send start is consumed by complete_send, which classifies the
 * delivery, updates the streak counters and moves the state once a streak is long enough. Hard
 * deliveries push towards Severe and then raise the tier, while long runs of good ones go through
 * step_down, the one way out of Severe. cadence_delay only reads the resulting state, so it
 * reflects the deliveries completed so far.
 */
#include "server/media/freshness_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace virelant::media::freshness {
namespace {

constexpr std::uint8_t kMaxTier = 2;
constexpr std::uint8_t kStreakToMove = 2;
constexpr std::uint8_t kGoodToStepDown = 12;
constexpr std::uint8_t kSevereHardToRaiseTier = 8;

// Holds at 255, since wrapping to 0 would make a very long run look like no run at all.
void bump(std::uint8_t& streak) {
  if (streak < std::numeric_limits<std::uint8_t>::max()) ++streak;
}

std::uint64_t saturating_add_total(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

double to_ms(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace

std::string_view pressure_state_name(PressureState state) {
  switch (state) {
    case PressureState::Healthy:
      return "healthy";
    case PressureState::Pressured:
      return "pressured";
    case PressureState::Severe:
      return "severe";
    case PressureState::Recovering:
      return "recovering";
  }
  return "healthy";
}

std::uint32_t cadence_multiplier(PressureState state) {
  switch (state) {
    case PressureState::Healthy:
      return 1;
    case PressureState::Pressured:
    case PressureState::Recovering:
      return 2;
    case PressureState::Severe:
      return 10;
  }
  return 1;
}

// The interval is computed from the parameter, not from target_fps_, because frame_interval_ is
// declared first and so initialised first. Both apply the same minimum of 1, which also avoids a
// division by zero.
ViewerFreshnessController::ViewerFreshnessController(std::uint32_t target_fps)
    : frame_interval_(static_cast<std::int64_t>(
          std::llround(1e9 / static_cast<double>(std::max<std::uint32_t>(target_fps, 1))))),
      target_fps_(std::max<std::uint32_t>(target_fps, 1)) {}

std::chrono::nanoseconds ViewerFreshnessController::cadence_delay(
    std::optional<Clock::time_point> last_send_at, Clock::time_point now) const {
  if (!last_send_at) return std::chrono::nanoseconds{0};
  const auto target = frame_interval_ * cadence_multiplier(pressure_state_);
  // A last send later than `now` counts as no time elapsed, so the wait never exceeds one full
  // target.
  const auto elapsed =
      now > *last_send_at ? std::chrono::nanoseconds(now - *last_send_at) : std::chrono::nanoseconds{0};
  return elapsed >= target ? std::chrono::nanoseconds{0} : target - elapsed;
}

// The worse of the two measures decides. At 10 fps (100 ms) the limits are 200, 400 and 800 ms,
// and a gap of 4 or 8 frames overrides a short send time: 10 ms with gap 4 is Slow.
DeliveryClass ViewerFreshnessController::classify(std::chrono::nanoseconds d, std::uint64_t gap) const {
  const auto t = frame_interval_;
  const bool hard = d >= 8 * t || gap >= 8;
  const bool slow = hard || d >= 4 * t || gap >= 4;
  const bool good = d < 2 * t;
  if (hard) return DeliveryClass::Hard;
  if (slow) return DeliveryClass::Slow;
  if (good) return DeliveryClass::Good;
  return DeliveryClass::Neutral;
}

std::optional<std::chrono::nanoseconds> ViewerFreshnessController::complete_send(
    Clock::time_point now, std::uint64_t watch_gap_frames) {
  // Clears the start before any check, so one start can account for at most one delivery.
  const auto start = std::exchange(send_started_at_, std::nullopt);
  if (!start) return std::nullopt;
  if (now < *start) return std::nullopt;
  const std::chrono::nanoseconds d = now - *start;
  last_send_ = d;
  const double ms = to_ms(d);
  // The first sample is taken whole so that the initial 0.0 does not drag the average down. This
  // must read the count before it is incremented below.
  recent_send_ms_ = sends_completed_ == 0 ? ms : 0.25 * ms + 0.75 * recent_send_ms_;
  sends_completed_ = saturating_add_total(sends_completed_, 1);
  watch_gap_frames_total_ = saturating_add_total(watch_gap_frames_total_, watch_gap_frames);

  switch (classify(d, watch_gap_frames)) {
    case DeliveryClass::Hard:
      bump(hard_streak_);
      // A hard delivery also counts as slow, so one slow followed by one hard is enough for
      // Pressured.
      bump(slow_streak_);
      good_streak_ = 0;
      // Tested before the state moves below, so the delivery that enters Severe is not counted
      // towards the tier. From a fresh controller, two hard deliveries reach Severe, the tenth
      // raises the tier to 1 and the eighteenth to 2.
      if (pressure_state_ == PressureState::Severe) {
        bump(severe_hard_streak_);
        if (severe_hard_streak_ >= kSevereHardToRaiseTier && resolution_tier_ < kMaxTier) {
          ++resolution_tier_;
          severe_hard_streak_ = 0;
        }
      }
      if (hard_streak_ >= kStreakToMove) {
        pressure_state_ = PressureState::Severe;
        slow_streak_ = 0;
      } else if (slow_streak_ >= kStreakToMove && pressure_state_ != PressureState::Severe) {
        pressure_state_ = PressureState::Pressured;
        slow_streak_ = 0;
      }
      break;
    case DeliveryClass::Slow:
      bump(slow_streak_);
      hard_streak_ = 0;
      good_streak_ = 0;
      severe_hard_streak_ = 0;
      if (slow_streak_ >= kStreakToMove && pressure_state_ != PressureState::Severe) {
        pressure_state_ = PressureState::Pressured;
        slow_streak_ = 0;
      }
      break;
    case DeliveryClass::Neutral:
      // A neutral delivery leaves state and tier alone but breaks every run, including a recovery
      // in progress.
      slow_streak_ = 0;
      hard_streak_ = 0;
      good_streak_ = 0;
      severe_hard_streak_ = 0;
      break;
    case DeliveryClass::Good:
      bump(good_streak_);
      slow_streak_ = 0;
      hard_streak_ = 0;
      severe_hard_streak_ = 0;
      if (pressure_state_ != PressureState::Healthy && good_streak_ >= kGoodToStepDown) step_down();
      break;
  }
  return d;
}

void ViewerFreshnessController::step_down() {
  // The state choice below needs the tier as it was before lowering. Severe at tier 2 becomes
  // Recovering at tier 1, then Healthy at tier 0.
  const std::uint8_t old_tier = resolution_tier_;
  if (resolution_tier_ > 0) --resolution_tier_;
  pressure_state_ = pressure_state_ == PressureState::Recovering && old_tier < kMaxTier
                        ? PressureState::Healthy
                        : PressureState::Recovering;
  // Each further step needs twelve new good deliveries.
  good_streak_ = 0;
}

}  // namespace virelant::media::freshness
