/*
 * Feeds hand-made update records to square_latency, click_latency and percentiles and checks the
 * figures that come back. Record times are offsets from t0, the moment of the draw or click, so an
 * expected latency can be read off the record that should cause it.
 */
#include "bench/screen/latency.hpp"

#include <gtest/gtest.h>

namespace virelant::bench::screen {
namespace {

using namespace std::chrono_literals;

TEST(SquareLatency, CoverageMayComeInPieces) {
  const Clock::time_point t0{};
  // The square spans 100 to 355 both ways. The 9 ms update covers rows 100 to 191, the 15 ms one
  // rows 192 to 291, and the 21 ms one starts at row 290 and finishes it.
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
  // The full update at 50 ms lies past the 40 ms window, and 255 of 256 rows is not coverage.
  EXPECT_FALSE(l.covered);
  EXPECT_TRUE(square_latency(square, t0, t0 + 1s, updates).covered);
}

TEST(ClickLatency, DecodedColourOrCoverage) {
  const Clock::time_point t0{};
  const auto decoded = [&](Clock::duration at, std::uint32_t rgb) {
    UpdateRecord u{t0 + at, 10, {{0, 0, 1920, 1080}}, 1};
    u.probe_rgb = rgb;
    u.decoded = t0 + at + 2ms;
    return u;
  };
  // Still the old colour, then JPEG-blurred new colour, then exact.
  const std::vector<UpdateRecord> seen = {decoded(-3ms, 0xff2020), decoded(8ms, 0x00c000),
                                          decoded(20ms, 0xe83a30), decoded(40ms, 0xff2020)};
  // The exact colour at -3 ms precedes the click. The 20 ms colour is off by 23, 26 and 16 per
  // channel yet must match, and done adds the 2 ms of decoding.
  const auto got = click_latency(t0, t0 + 1s, 0xff2020, 10, 10, seen);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->done, 22ms);
  EXPECT_EQ(got->arrived, 20ms);
  EXPECT_EQ(got->update, 2u);
  EXPECT_FALSE(click_latency(t0, t0 + 15ms, 0xff2020, 10, 10, seen));
  // Not decoded: the first update over the probe.
  const std::vector<UpdateRecord> counted = {{t0 + 5ms, 10, {{0, 0, 10, 10}}, 0},
                                             {t0 + 9ms, 10, {{0, 0, 50, 50}, {10, 10, 1, 1}}, 0}};
  // A 10x10 rectangle at the origin ends at pixel 9, so it misses the probe at (10, 10).
  const auto first = click_latency(t0, t0 + 1s, 0xff2020, 10, 10, counted);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->done, 9ms);
  EXPECT_EQ(first->update, 1u);
}

TEST(Percentiles, NearestRank) {
  std::vector<Clock::duration> s;
  // Pushed in descending order, so the result must not depend on input order.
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
