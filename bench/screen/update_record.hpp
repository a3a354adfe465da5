#pragma once
// One screen update as a Viewer saw it arrive.
#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/screen/vlip_header.hpp"

namespace virelant::bench::screen {

using Clock = std::chrono::steady_clock;

struct UpdateRecord {
  Clock::time_point arrived;  // the last byte of the update was read
  std::uint64_t bytes = 0;    // on the wire, protocol headers included
  std::vector<Rect> rects;    // in screen pixels
  std::uint32_t jpeg_rects = 0;
};

}  // namespace virelant::bench::screen
