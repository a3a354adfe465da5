#pragma once
// Turns update arrivals into the latency of one drawn square: the time from
// the draw to the arrival of the update that completes the square's coverage
// (a server may send the square in several pieces, over several updates).
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "bench/screen/update_record.hpp"

namespace virelant::bench::screen {

struct SquareLatency {
  std::optional<Clock::duration> first_touch;  // first update overlapping the square
  std::optional<Clock::duration> covered;      // the square wholly received
};

// `updates` sorted by arrival; only those in [drawn, until) count.
SquareLatency square_latency(const Rect& square, Clock::time_point drawn, Clock::time_point until,
                             std::span<const UpdateRecord> updates);

struct Percentiles {
  double median_ms = 0;
  double p90_ms = 0;
  double max_ms = 0;
  std::size_t count = 0;
};

Percentiles percentiles(std::vector<Clock::duration> samples);

}  // namespace virelant::bench::screen
