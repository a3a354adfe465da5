#pragma once
// One screen update as a Viewer saw it arrive.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "bench/screen/vlip_header.hpp"

namespace virelant::bench::screen {

using Clock = std::chrono::steady_clock;

struct UpdateRecord {
  Clock::time_point arrived;  // the last byte of the update was read
  std::uint64_t bytes = 0;    // on the wire, protocol headers included
  std::vector<Rect> rects;    // in screen pixels
  std::uint32_t jpeg_rects = 0;
  // The agent's capture instant of the frame (wall clock, ms); 0 if unknown.
  std::uint64_t capture_wall_ms = 0;
  // The colour (0xRRGGBB) decoded at the Viewer's probe point, when the
  // update covered it, and when decoding ended.
  std::optional<std::uint32_t> probe_rgb;
  Clock::time_point decoded;
};

}  // namespace virelant::bench::screen
