/*
 * Splits a wall-clock instant into UTC calendar fields and prints them, and implements a clock
 * that is moved by hand. Both formatters use the same split, so date and timestamp agree for the
 * same instant. The manual clock keeps a steady and a wall time under one mutex, which its reads
 * and changes take.
 */
#include "shared/base/time.hpp"

#include <cstdio>

namespace virelant::base {
namespace {

struct Civil {
  int year;
  unsigned month, day;
  long long hour, minute, second, micros;
};

Civil to_civil(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  // Floor, not a cast: -1 µs gives day -1 and 86,399,999,999 µs into it, where rounding toward
  // zero would give day 0 and a negative time of day.
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const auto in_day = us - day;
  const hh_mm_ss<microseconds> hms{in_day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               hms.hours().count(),
               hms.minutes().count(),
               hms.seconds().count(),
               hms.subseconds().count()};
}

}  // namespace

std::string rfc3339_utc_micros(std::chrono::system_clock::time_point t) {
  const Civil c = to_civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.micros);
  return buf;
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  const Civil c = to_civil(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
  return buf;
}

std::uint64_t unix_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A wall clock set before 1970 gives 0; the cast alone would wrap to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Fixed starting points make runs repeatable. The steady time begins an hour past its origin, so
// code may subtract up to an hour without going below it.
ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000)) {}

ManualClock::ManualClock(std::chrono::steady_clock::time_point start,
                         std::chrono::system_clock::time_point wall_start)
    : now_(start), wall_(wall_start) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

}  // namespace virelant::base
