#pragma once
// Time formatting and an injectable clock.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace virelant::base {

// "2026-12-16T22:56:15.123456Z" (microseconds truncated, always six digits).
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point t);

// "2026-12-16".
std::string utc_date(std::chrono::system_clock::time_point t);

std::uint64_t unix_millis_now();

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
