/*
 * Computes latencies from recorded updates: how long a drawn square took to be touched and fully
 * covered, and how long a click took to show. Both searches skip updates before the start and stop
 * at the first one at or past the end, so the records must be sorted by arrival. percentiles then
 * condenses many such durations into milliseconds.
 */
#include "bench/screen/latency.hpp"

#include <algorithm>
#include <cstdlib>

namespace virelant::bench::screen {

SquareLatency square_latency(const Rect& square, Clock::time_point drawn, Clock::time_point until,
                             std::span<const UpdateRecord> updates) {
  SquareLatency out;
  // An empty square leaves both results unset, rather than counting as covered at once.
  if (square.width == 0 || square.height == 0) return out;
  std::vector<bool> got(static_cast<std::size_t>(square.width) * square.height, false);
  std::size_t missing = got.size();
  // 64-bit edges keep position plus size from wrapping.
  const std::uint64_t sx1 = square.x + static_cast<std::uint64_t>(square.width);
  const std::uint64_t sy1 = square.y + static_cast<std::uint64_t>(square.height);
  for (const auto& u : updates) {
    if (u.arrived < drawn) continue;
    if (u.arrived >= until) break;
    for (const auto& r : u.rects) {
      const std::uint64_t x0 = std::max<std::uint64_t>(r.x, square.x);
      const std::uint64_t y0 = std::max<std::uint64_t>(r.y, square.y);
      const std::uint64_t x1 = std::min<std::uint64_t>(r.x + static_cast<std::uint64_t>(r.width), sx1);
      const std::uint64_t y1 = std::min<std::uint64_t>(r.y + static_cast<std::uint64_t>(r.height), sy1);
      if (x0 >= x1 || y0 >= y1) continue;
      if (!out.first_touch) out.first_touch = u.arrived - drawn;
      for (auto y = y0; y < y1; ++y) {
        for (auto x = x0; x < x1; ++x) {
          const auto i = static_cast<std::size_t>((y - square.y) * square.width + (x - square.x));
          // Each pixel is counted once, so overlapping patches cannot bring missing to zero early.
          if (!got[i]) {
            got[i] = true;
            --missing;
          }
        }
      }
    }
    if (missing == 0) {
      out.covered = u.arrived - drawn;
      break;
    }
  }
  return out;
}

std::optional<ClickSeen> click_latency(Clock::time_point clicked, Clock::time_point until,
                                       std::uint32_t colour, std::uint32_t probe_x, std::uint32_t probe_y,
                                       std::span<const UpdateRecord> updates) {
  // Compares each colour channel with a tolerance of 48: 0xE01010 passes for 0xFF0000, with
  // differences of 31, 16 and 16.
  const auto close = [colour](std::uint32_t got) {
    for (int shift = 0; shift <= 16; shift += 8) {
      const int a = static_cast<int>((colour >> shift) & 0xff), b = static_cast<int>((got >> shift) & 0xff);
      if (std::abs(a - b) > 48) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto& u = updates[i];
    if (u.arrived < clicked) continue;
    if (u.arrived >= until) break;
    if (u.probe_rgb) {
      if (close(*u.probe_rgb)) return ClickSeen{u.decoded - clicked, u.arrived - clicked, i};
      // A sampled colour that does not match rules the update out; coverage alone decides only
      // when there is no sample.
      continue;
    }
    for (const auto& r : u.rects) {
      // Subtracting after the lower-bound checks avoids the overflow that r.x + r.width could
      // have.
      if (probe_x >= r.x && probe_y >= r.y && probe_x - r.x < r.width && probe_y - r.y < r.height)
        return ClickSeen{u.arrived - clicked, u.arrived - clicked, i};
    }
  }
  return std::nullopt;
}

Percentiles percentiles(std::vector<Clock::duration> samples) {
  Percentiles p;
  p.count = samples.size();
  // No samples give a count of 0 and all figures 0.
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto at = [&](double q) {
    // Picks the nearest actual sample, without interpolation: for 10 samples, 0.9 gives 8.6, so
    // index 8, and 0.5 gives index 5, the upper of the middle two.
    const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return ms(samples[i]);
  };
  p.median_ms = at(0.5);
  p.p90_ms = at(0.9);
  p.p95_ms = at(0.95);
  p.max_ms = ms(samples.back());
  return p;
}

}  // namespace virelant::bench::screen
