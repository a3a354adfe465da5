/*
 * Checks the controller's interval, classification, smoothing, state changes and cadence on a
 * simulated clock, without sleeping. Driver owns a controller and a time point, and each delivery
 * sets the start, advances the time and completes the send, so the measured duration is exactly
 * the one given. Pressure is reached only through such deliveries, never by setting the state
 * directly. Most expected figures assume 10 fps, where one interval is 100 ms.
 */
#include "server/media/freshness_controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelant::media::freshness {
namespace {

using namespace std::chrono_literals;
using Clock = ViewerFreshnessController::Clock;

// Drives one delivery of `d` with frame gap `gap` on an injected clock.
struct Driver {
  ViewerFreshnessController c;
  // Starts at the clock's epoch and moves only by the durations of deliveries, so nothing depends
  // on real time.
  Clock::time_point now{};

  explicit Driver(std::uint32_t fps) : c(fps) {}

  // Deliveries follow each other with no idle time between them, and the default gap of 0 leaves
  // the duration alone to decide the class.
  std::optional<std::chrono::nanoseconds> deliver(std::chrono::nanoseconds d, std::uint64_t gap = 0) {
    c.set_send_started_at(now);
    now += d;
    return c.complete_send(now, gap);
  }
  void deliver_n(int n, std::chrono::nanoseconds d, std::uint64_t gap = 0) {
    for (int i = 0; i < n; ++i) deliver(d, gap);
  }
};

TEST(FreshnessController, FrameIntervalFromTargetRate) {
  struct Case {
    std::uint32_t fps;
    std::chrono::nanoseconds interval;
    std::uint32_t stored;
  };
  // Rates 0 and 1 must give the same controller. At 30 fps the exact interval of 33,333,333.33 ns
  // rounds down to whole nanoseconds.
  const std::vector<Case> cases = {
      {0, 1s, 1}, {1, 1s, 1}, {10, 100ms, 10}, {30, 33'333'333ns, 30}, {2, 500ms, 2},
  };
  for (const auto& c : cases) {
    const ViewerFreshnessController controller(c.fps);
    EXPECT_EQ(controller.frame_interval(), c.interval) << c.fps;
    EXPECT_EQ(controller.target_fps(), c.stored) << c.fps;
    EXPECT_EQ(controller.pressure_state(), PressureState::Healthy);
    EXPECT_EQ(controller.resolution_tier(), 0);
  }
}

TEST(FreshnessController, ClassifiesDeliveriesAtTenFps) {
  struct Case {
    std::chrono::nanoseconds d;
    std::uint64_t gap;
    DeliveryClass expected;
  };
  // Pairs sit on both sides of each limit: 2, 4 and 8 intervals for the time, 4 and 8 frames for
  // the gap. The last case is Neutral by time and becomes Slow through its gap alone.
  const std::vector<Case> cases = {
      {199ms, 0, DeliveryClass::Good}, {200ms, 0, DeliveryClass::Neutral}, {399ms, 0, DeliveryClass::Neutral},
      {400ms, 0, DeliveryClass::Slow}, {799ms, 0, DeliveryClass::Slow},    {800ms, 0, DeliveryClass::Hard},
      {10ms, 3, DeliveryClass::Good},  {10ms, 4, DeliveryClass::Slow},     {10ms, 7, DeliveryClass::Slow},
      {10ms, 8, DeliveryClass::Hard},  {250ms, 4, DeliveryClass::Slow},
  };
  const ViewerFreshnessController c(10);
  for (const auto& k : cases) {
    EXPECT_EQ(c.classify(k.d, k.gap), k.expected) << k.d.count() << "ns gap " << k.gap;
  }
}

TEST(FreshnessController, CompleteSendWithoutStartChangesNothing) {
  Driver d(10);
  // Gap 9 would be added to the total if the call were accounted, so the zero total below shows
  // that it was ignored.
  EXPECT_FALSE(d.c.complete_send(d.now + 5s, 9).has_value());
  EXPECT_EQ(d.c.sends_completed(), 0u);
  EXPECT_EQ(d.c.watch_gap_frames_total(), 0u);
  EXPECT_EQ(d.c.recent_send_ms(), 0.0);
  EXPECT_EQ(d.c.last_send(), 0ns);

  // A clock that reads before the start: the start is consumed, nothing else.
  d.c.set_send_started_at(d.now + 1s);
  EXPECT_FALSE(d.c.complete_send(d.now, 3).has_value());
  EXPECT_FALSE(d.c.send_started_at().has_value());
  EXPECT_EQ(d.c.sends_completed(), 0u);
}

TEST(FreshnessController, SmoothsSendTimeAndSumsGaps) {
  Driver d(10);
  EXPECT_EQ(d.deliver(40ms, 2), 40ms);
  EXPECT_DOUBLE_EQ(d.c.recent_send_ms(), 40.0);
  EXPECT_EQ(d.deliver(80ms, 1), 80ms);
  // 0.25 * 80 + 0.75 * 40 = 20 + 30 = 50.
  EXPECT_DOUBLE_EQ(d.c.recent_send_ms(), 50.0);
  EXPECT_EQ(d.c.last_send(), 80ms);
  EXPECT_EQ(d.c.sends_completed(), 2u);
  EXPECT_EQ(d.c.watch_gap_frames_total(), 3u);
  EXPECT_FALSE(d.c.send_started_at().has_value());
}

TEST(FreshnessController, StateTransitions) {
  // Each step is a run of identical deliveries at 10 fps and the state and
  // tier expected after it; the steps run in sequence on one controller.
  struct Step {
    std::string what;
    int count;
    std::chrono::nanoseconds d;
    std::uint64_t gap;
    PressureState state;
    std::uint8_t tier;
  };
  // Streaks carry over between rows, so their order matters. Entering Pressured clears the slow
  // streak, which is why one hard delivery after it changes nothing. The four slow ones in Severe
  // clear the hard runs, so the tier then needs a full eight. The row with 10 ms and gap 8 is hard
  // through its gap alone. After the neutral delivery, eleven good ones fall one short and the
  // twelfth reaches Healthy.
  const std::vector<Step> steps = {
      {"one slow stays healthy", 1, 400ms, 0, PressureState::Healthy, 0},
      {"second slow: pressured", 1, 400ms, 0, PressureState::Pressured, 0},
      {"one hard stays pressured", 1, 800ms, 0, PressureState::Pressured, 0},
      {"second hard: severe", 1, 800ms, 0, PressureState::Severe, 0},
      {"slow never leaves severe", 4, 400ms, 0, PressureState::Severe, 0},
      {"seven hard while severe", 7, 800ms, 0, PressureState::Severe, 0},
      {"eighth raises the tier", 1, 800ms, 0, PressureState::Severe, 1},
      {"eight more: tier 2", 8, 800ms, 0, PressureState::Severe, 2},
      {"eight more keep tier 2", 8, 10ms, 8, PressureState::Severe, 2},
      {"eleven good stay severe", 11, 10ms, 0, PressureState::Severe, 2},
      {"twelfth good: recovering", 1, 10ms, 0, PressureState::Recovering, 1},
      {"neutral breaks the good streak", 1, 300ms, 0, PressureState::Recovering, 1},
      {"eleven good after neutral", 11, 10ms, 0, PressureState::Recovering, 1},
      {"twelve good: healthy", 1, 10ms, 0, PressureState::Healthy, 0},
      {"good while healthy stays", 30, 10ms, 0, PressureState::Healthy, 0},
      {"slow then hard: pressured", 1, 400ms, 0, PressureState::Healthy, 0},
      {"hard after slow", 1, 800ms, 0, PressureState::Pressured, 0},
      {"twelve good: recovering", 12, 10ms, 0, PressureState::Recovering, 0},
      {"two slow from recovering", 2, 400ms, 0, PressureState::Pressured, 0},
  };
  Driver d(10);
  for (const auto& s : steps) {
    // Only the end of each run is checked, so a limit is pinned down by splitting it over two
    // rows, such as eleven and then one.
    d.deliver_n(s.count, s.d, s.gap);
    EXPECT_EQ(d.c.pressure_state(), s.state) << s.what;
    EXPECT_EQ(d.c.resolution_tier(), s.tier) << s.what;
  }
}

TEST(FreshnessController, SevereRecoversWithTierAtTwoThenOne) {
  Driver d(10);
  // Two hard deliveries enter Severe, then two runs of eight raise the tier to 1 and to 2.
  d.deliver_n(2 + 16, 800ms);
  // Fatal checks, because the recovery figures below mean nothing from another starting point.
  ASSERT_EQ(d.c.pressure_state(), PressureState::Severe);
  ASSERT_EQ(d.c.resolution_tier(), 2);
  d.deliver_n(12, 10ms);
  EXPECT_EQ(d.c.pressure_state(), PressureState::Recovering);
  EXPECT_EQ(d.c.resolution_tier(), 1);
  // The first step cleared the good streak, so leaving Recovering takes a second run of twelve.
  d.deliver_n(12, 10ms);
  EXPECT_EQ(d.c.pressure_state(), PressureState::Healthy);
  EXPECT_EQ(d.c.resolution_tier(), 0);
}

TEST(FreshnessController, CadenceDelay) {
  struct Case {
    std::string what;
    int hard_deliveries;  // 0 healthy, 2 severe, via a pressured path below
    int slow_deliveries;
    std::optional<std::chrono::nanoseconds> since_last;
    std::chrono::nanoseconds expected;
  };
  // Targets are 100 ms healthy, 200 ms pressured and 1000 ms severe, so severe after 300 ms leaves
  // 700 ms and pressured after 50 ms leaves 150 ms. Without a last send the wait is zero even when
  // severe.
  const std::vector<Case> cases = {
      {"no last send", 2, 0, std::nullopt, 0ns},
      {"severe, 300 ms ago", 2, 0, 300ms, 700ms},
      {"severe, 1 s ago", 2, 0, 1s, 0ns},
      {"healthy, 30 ms ago", 0, 0, 30ms, 70ms},
      {"healthy, 2 s ago", 0, 0, 2s, 0ns},
      {"pressured, 50 ms ago", 0, 2, 50ms, 150ms},
      {"healthy, last send in the future", 0, 0, -50ms, 100ms},
  };
  for (const auto& k : cases) {
    // A new controller for each case keeps pressure from leaking into the next one.
    Driver d(10);
    d.deliver_n(k.hard_deliveries, 800ms);
    d.deliver_n(k.slow_deliveries, 400ms);
    std::optional<Clock::time_point> last;
    // The negative offset of the last case puts the previous send 50 ms after `now`, where the
    // full interval is expected.
    if (k.since_last) last = d.now - *k.since_last;
    EXPECT_EQ(d.c.cadence_delay(last, d.now), k.expected) << k.what;
  }
}

TEST(FreshnessController, StateNamesAndMultipliers) {
  EXPECT_EQ(pressure_state_name(PressureState::Healthy), "healthy");
  EXPECT_EQ(pressure_state_name(PressureState::Pressured), "pressured");
  EXPECT_EQ(pressure_state_name(PressureState::Severe), "severe");
  EXPECT_EQ(pressure_state_name(PressureState::Recovering), "recovering");
  EXPECT_EQ(cadence_multiplier(PressureState::Healthy), 1u);
  EXPECT_EQ(cadence_multiplier(PressureState::Pressured), 2u);
  EXPECT_EQ(cadence_multiplier(PressureState::Severe), 10u);
  EXPECT_EQ(cadence_multiplier(PressureState::Recovering), 2u);
}

}  // namespace
}  // namespace virelant::media::freshness
