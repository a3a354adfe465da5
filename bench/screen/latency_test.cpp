#include "bench/screen/latency.hpp"

#include <gtest/gtest.h>

namespace virelant::bench::screen {
namespace {

using namespace std::chrono_literals;

TEST(SquareLatency, CoverageMayComeInPieces) {
  const Clock::time_point t0{};
  const Rect square{100, 100, 256, 256};
  const std::vector<UpdateRecord> updates = {
      {t0 - 5ms, 10, {{100, 100, 256, 256}}, 0},  // before the draw: ignored
      {t0 + 4ms, 10, {{0, 0, 50, 50}}, 0},        // elsewhere
      {t0 + 9ms, 10, {{64, 64, 300, 128}}, 0},    // top part
      {t0 + 15ms, 10, {{100, 192, 256, 100}, {300, 100, 100, 100}}, 0},
      {t0 + 21ms, 10, {{0, 290, 1920, 200}}, 0},  // the rest
      {t0 + 30ms, 10, {{100, 100, 256, 256}}, 0},
  };
  const auto l = square_latency(square, t0, t0 + 1s, updates);
  ASSERT_TRUE(l.first_touch && l.covered);
  EXPECT_EQ(*l.first_touch, 9ms);
  EXPECT_EQ(*l.covered, 21ms);
}

TEST(SquareLatency, NothingPastTheWindowCounts) {
  const Clock::time_point t0{};
  const Rect square{0, 0, 256, 256};
  const std::vector<UpdateRecord> updates = {
      {t0 + 5ms, 10, {{0, 0, 256, 255}}, 0},  // one row short
      {t0 + 50ms, 10, {{0, 0, 256, 256}}, 0},
  };
  const auto l = square_latency(square, t0, t0 + 40ms, updates);
  EXPECT_EQ(l.first_touch, std::optional<Clock::duration>(5ms));
  EXPECT_FALSE(l.covered);
  EXPECT_TRUE(square_latency(square, t0, t0 + 1s, updates).covered);
}

TEST(Percentiles, NearestRank) {
  std::vector<Clock::duration> s;
  for (int i = 10; i >= 1; --i) s.push_back(std::chrono::milliseconds(i));
  const auto p = percentiles(s);
  EXPECT_EQ(p.count, 10u);
  EXPECT_DOUBLE_EQ(p.median_ms, 6.0);
  EXPECT_DOUBLE_EQ(p.p90_ms, 9.0);
  EXPECT_DOUBLE_EQ(p.max_ms, 10.0);
  EXPECT_EQ(percentiles({}).count, 0u);
}

}  // namespace
}  // namespace virelant::bench::screen
