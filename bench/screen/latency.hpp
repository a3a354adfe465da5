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

// From a click sent at `clicked` to the end of decoding the first update
// whose probe shows `colour` (within JPEG error), or, for a Viewer that
// does not decode, to the arrival of the first update covering `probe`
// (the probe's area changes only by the click). Only updates in
// [clicked, until) count.
struct ClickSeen {
  Clock::duration done{};     // decoded, or arrived when not decoded
  Clock::duration arrived{};  // the update's last byte read
  std::size_t update = 0;     // its index in `updates`
};
std::optional<ClickSeen> click_latency(Clock::time_point clicked, Clock::time_point until,
                                       std::uint32_t colour, std::uint32_t probe_x, std::uint32_t probe_y,
                                       std::span<const UpdateRecord> updates);

struct Percentiles {
  double median_ms = 0;
  double p90_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
  std::size_t count = 0;
};

Percentiles percentiles(std::vector<Clock::duration> samples);

}  // namespace virelant::bench::screen
