#pragma once
// Time formatting, an injectable clock, and duration arithmetic that holds
// at the ends of its range instead of overflowing.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ratio>
#include <string>

namespace virelant::base {

// "2026-12-16T22:56:15.123456Z" (microseconds truncated, always six digits).
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point t);

// "2026-12-16".
std::string utc_date(std::chrono::system_clock::time_point t);

std::uint64_t unix_millis_now();

// `d` in `To`, held to To's first or last value where it would not fit: a
// duration taken from a setting never wraps round to a short or negative one.
template <class To, class Rep, class Period>
constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> d) {
  using Step = std::ratio_divide<Period, typename To::period>;
  // Such a step would need a wider type in the middle of duration_cast.
  static_assert(Step::num == 1 || Step::den == 1, "only whole multiples or fractions of a unit");
  const long double exact = static_cast<long double>(d.count()) * Step::num / Step::den;
  if (exact >= static_cast<long double>(To::max().count())) return To::max();
  if (exact <= static_cast<long double>(To::min().count())) return To::min();
  return std::chrono::duration_cast<To>(d);
}

// `at` + `d`, held to the clock's first or last instant where it would not fit.
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> saturating_add(std::chrono::time_point<Clock, Dur> at,
                                                             std::chrono::duration<Rep, Period> d) {
  using TimePoint = std::chrono::time_point<Clock, Dur>;
  const Dur step = saturating_duration_cast<Dur>(d);
  if (step > Dur::zero() && at > TimePoint::max() - step) return TimePoint::max();
  if (step < Dur::zero() && at < TimePoint::min() - step) return TimePoint::min();
  return at + step;
}

struct Clock {
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

struct SystemClock final : Clock {
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told; safe to read from other threads.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(std::chrono::steady_clock::time_point start, std::chrono::system_clock::time_point wall_start);

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;

  // Moves both clocks forward.
  void advance(std::chrono::steady_clock::duration d);
  // Moves the wall clock alone (it may go backwards, as a real one can).
  void set_wall(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace virelant::base
