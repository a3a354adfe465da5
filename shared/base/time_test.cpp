/*
 * Pins the exact text of the formatters, the way the manual clock's two times move, and the
 * clamping of conversions and deadline sums at the ends of their range. The formatter cases are a
 * table of microsecond counts run through both functions. The clamping cases mix values that just
 * fit the target type with values that do not.
 */
#include "shared/base/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace virelant::base {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

system_clock::time_point at_micros(long long us) { return system_clock::time_point(microseconds(us)); }

TEST(Time, FormatsUtcWithMicroseconds) {
  struct Case {
    long long micros;
    const char* rfc3339;
    const char* date;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z", "1970-01-01"},
      {1797461775123456, "2026-12-16T22:56:15.123456Z", "2026-12-16"},
      {1709251199999999, "2024-02-29T23:59:59.999999Z", "2024-02-29"},  // leap day, last microsecond
      {1709251200000000, "2024-03-01T00:00:00.000000Z", "2024-03-01"},
      {-1, "1969-12-31T23:59:59.999999Z", "1969-12-31"},  // rounds down, not toward zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc_micros(at_micros(c.micros)), c.rfc3339);
    EXPECT_EQ(utc_date(at_micros(c.micros)), c.date);
  }
  // Finer precision than microseconds is cut off, never rounded up.
  const auto almost = at_micros(1797461775123456) + std::chrono::nanoseconds(999);
  // Where system_clock ticks in nanoseconds, the 999 reach the formatter and are cut there; on a
  // coarser clock this cast cuts them already. The expected text is the same.
  EXPECT_EQ(rfc3339_utc_micros(std::chrono::time_point_cast<system_clock::duration>(almost)),
            "2026-12-16T22:56:15.123456Z");
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  // Reads go through the base class, so the overrides are tested as users of the interface reach
  // them.
  const Clock& as_clock = clock;
  const auto steady = as_clock.now();
  const auto wall = as_clock.wall_now();
  EXPECT_EQ(as_clock.now(), steady);

  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(as_clock.now() - steady, std::chrono::seconds(90));
  EXPECT_EQ(as_clock.wall_now() - wall, std::chrono::seconds(90));

  // Setting the wall clock back must leave the steady time where advance() put it, still 90
  // seconds on.
  clock.set_wall(wall - std::chrono::hours(1));
  EXPECT_EQ(as_clock.wall_now(), wall - std::chrono::hours(1));
  EXPECT_EQ(as_clock.now() - steady, std::chrono::seconds(90));
}

// Durations from settings are as large as a 64-bit number goes; none may
// come out short or negative.
TEST(Time, DurationsAndDeadlinesHoldAtTheEndsOfTheirRange) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using U64Seconds = std::chrono::duration<std::uint64_t>;
  // 10^10 seconds are 10^19 ns, just above the roughly 9.22 × 10^18 that a signed 64-bit count
  // holds. The other two are the largest signed and unsigned 64-bit counts.
  constexpr std::uint64_t kHuge[] = {10'000'000'000ULL, (1ULL << 63) - 1, UINT64_MAX};
  for (const auto n : kHuge) {
    EXPECT_EQ(saturating_duration_cast<nanoseconds>(U64Seconds(n)), nanoseconds::max()) << n;
    // Dividing by 60 brings even UINT64_MAX down to about 3.07 × 10^17, so the plain truncated
    // quotient is expected, not a clamped value.
    EXPECT_EQ(saturating_duration_cast<std::chrono::minutes>(U64Seconds(n)).count(),
              static_cast<std::chrono::minutes::rep>(std::min<std::uint64_t>(n / 60, INT64_MAX)))
        << n;
  }
  EXPECT_EQ(saturating_duration_cast<seconds>(U64Seconds(UINT64_MAX)), seconds::max());
  EXPECT_EQ(saturating_duration_cast<seconds>(U64Seconds(INT64_MAX)), seconds::max());
  // 9 × 10^18 ns is just inside the range and must come through exactly.
  EXPECT_EQ(saturating_duration_cast<nanoseconds>(seconds(9'000'000'000)), seconds(9'000'000'000));
  EXPECT_EQ(saturating_duration_cast<nanoseconds>(seconds(-10'000'000'000)), nanoseconds::min());
  EXPECT_EQ(saturating_duration_cast<seconds>(nanoseconds::max()), seconds(INT64_MAX / 1'000'000'000));

  using Steady = std::chrono::steady_clock;
  const auto now = Steady::now();
  for (const auto n : kHuge) EXPECT_EQ(saturating_add(now, U64Seconds(n)), Steady::time_point::max()) << n;
  EXPECT_EQ(saturating_add(now, seconds(60)), now + seconds(60));
  EXPECT_EQ(saturating_add(Steady::time_point::max() - seconds(1), seconds(2)), Steady::time_point::max());
  EXPECT_EQ(saturating_add(Steady::time_point::min() + seconds(1), seconds(-2)), Steady::time_point::min());
  // Clamped twice: the seconds are first held to the largest step the clock's duration can
  // express, then the sum is held to the last instant.
  EXPECT_EQ(saturating_add(now, seconds::max()), Steady::time_point::max());
}

}  // namespace
}  // namespace virelant::base
