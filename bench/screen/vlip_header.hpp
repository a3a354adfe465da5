#pragma once
// Reads the fixed 88-byte header of a binary image-update message, as a
// Viewer would before it decodes the JPEG.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace virelant::bench::screen {

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct ImageUpdateHeader {
  bool patch = false;
  std::uint64_t frame_id = 0;
  std::uint64_t capture_ms = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t generation = 0;
  std::uint64_t base_generation = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  Rect part;
  std::uint32_t jpeg_bytes = 0;
};

inline constexpr std::size_t kImageUpdateHeaderSize = 88;

// Refuses anything that is not a whole, self-consistent message: wrong magic
// or version, a part count other than one, a JPEG length that disagrees with
// the message length.
std::expected<ImageUpdateHeader, std::string> parse_image_update(std::span<const std::uint8_t> message);

}  // namespace virelant::bench::screen
