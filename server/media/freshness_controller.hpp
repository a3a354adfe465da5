#pragma once
// Per-Viewer pacing: how long each delivered update took, a smoothed send
// time, a pressure state with a resolution tier, and how long to wait before
// the next frame. Plain data used by one stream's task; the caller passes
// every instant in, so the rules are testable without sleeping.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace virelant::media::freshness {

enum class PressureState : std::uint8_t { Healthy = 0, Pressured = 1, Severe = 2, Recovering = 3 };

std::string_view pressure_state_name(PressureState state);
// How many frame intervals the stream waits between sends in each state.
std::uint32_t cadence_multiplier(PressureState state);

// How one delivery is judged against the frame interval and the frame gap.
enum class DeliveryClass : std::uint8_t { Good, Neutral, Slow, Hard };

// What the stream-preference rules read of a controller.
struct StreamPressure {
  PressureState state = PressureState::Healthy;
  std::uint8_t resolution_tier = 0;
};

class ViewerFreshnessController {
 public:
  using Clock = std::chrono::steady_clock;

  // A target of 0 or 1 frames per second counts as 1.
  explicit ViewerFreshnessController(std::uint32_t target_fps);

  // Zero without a previous send; otherwise the state's share of frame
  // intervals less the time since that send, never negative.
  std::chrono::nanoseconds cadence_delay(std::optional<Clock::time_point> last_send_at,
                                         Clock::time_point now) const;

  // Accounts one finished delivery: the time since the recorded send start,
  // or nothing (and no change) when no send was outstanding or `now` lies
  // before it.
  std::optional<std::chrono::nanoseconds> complete_send(Clock::time_point now,
                                                        std::uint64_t watch_gap_frames);

  // Set by the stream right before it writes an update.
  void set_send_started_at(Clock::time_point at) { send_started_at_ = at; }

  std::optional<Clock::time_point> send_started_at() const { return send_started_at_; }
  std::chrono::nanoseconds frame_interval() const { return frame_interval_; }
  std::chrono::nanoseconds last_send() const { return last_send_; }
  double recent_send_ms() const { return recent_send_ms_; }
  std::uint64_t sends_completed() const { return sends_completed_; }
  std::uint64_t watch_gap_frames_total() const { return watch_gap_frames_total_; }
  std::uint32_t target_fps() const { return target_fps_; }
  PressureState pressure_state() const { return pressure_state_; }
  std::uint8_t resolution_tier() const { return resolution_tier_; }
  StreamPressure pressure() const { return {pressure_state_, resolution_tier_}; }

  // The class a delivery of `d` with frame gap `gap` gets at this rate.
  DeliveryClass classify(std::chrono::nanoseconds d, std::uint64_t gap) const;

 private:
  void step_down();

  std::chrono::nanoseconds frame_interval_;
  std::chrono::nanoseconds last_send_{0};
  std::optional<Clock::time_point> send_started_at_;
  double recent_send_ms_ = 0.0;
  std::uint64_t sends_completed_ = 0;
  std::uint64_t watch_gap_frames_total_ = 0;
  std::uint32_t target_fps_;
  PressureState pressure_state_ = PressureState::Healthy;
  std::uint8_t resolution_tier_ = 0;
  std::uint8_t slow_streak_ = 0;
  std::uint8_t hard_streak_ = 0;
  std::uint8_t good_streak_ = 0;
  std::uint8_t severe_hard_streak_ = 0;
};

}  // namespace virelant::media::freshness
