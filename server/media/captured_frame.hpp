#pragma once
// One captured image and the records that travel with it from a capture back
// end to every Viewer stream. No platform dependency.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "server/media/frame_buffer.hpp"

namespace virelant::media {

// A changed rectangle in frame pixels, origin top left.
struct DamageRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DamageRect&) const = default;
};

// Whole pixel buffer copied row by row, stride bytes included.
struct BgraData {
  FrameBuffer bytes;
  std::size_t bytes_per_row = 0;
};

// One complete JPEG file (legacy back end).
struct JpegData {
  std::vector<std::uint8_t> bytes;
};

using CapturedFrameData = std::variant<BgraData, JpegData>;

struct CapturedFrame {
  std::vector<DamageRect> damage;
  bool damage_valid = false;
  std::chrono::nanoseconds damage_duration{0};
  std::uint64_t native_dirty_rect_count = 0;
  CapturedFrameData data;
  std::chrono::steady_clock::time_point callback_at{};
  std::chrono::nanoseconds capture_duration{0};
  std::chrono::nanoseconds copy_duration{0};
  std::uint64_t wall_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The back end's count of frames that changed the screen itself; equal in
  // two frames when only the pointer changed between them. 0: not counted.
  std::uint64_t screen_generation = 0;

  const BgraData* bgra() const { return std::get_if<BgraData>(&data); }
  const JpegData* jpeg() const { return std::get_if<JpegData>(&data); }
  // The pixel bytes (BGRA buffer or JPEG file).
  std::span<const std::uint8_t> bytes() const;
};

// What Viewer streams receive.
struct CapturedScreenFrame {
  std::optional<std::uint32_t> display;
  std::shared_ptr<const CapturedFrame> frame;
  std::uint64_t frame_id = 0;
  std::uint64_t capture_ms = 0;
  std::uint64_t wall_ms = 0;
};

// Counters of one started back end; each is updated and read on its own.
struct CaptureBackendStats {
  std::atomic<std::uint64_t> frames_delivered{0};
  std::atomic<std::uint64_t> callback_failures{0};
  std::atomic<std::uint64_t> callback_micros_total{0};
  std::atomic<std::uint64_t> callback_samples{0};
  std::atomic<std::uint64_t> slot_replaced{0};
};

// Milliseconds since the Unix epoch, 0 when the clock reads before it.
std::uint64_t wall_clock_ms();

}  // namespace virelant::media
