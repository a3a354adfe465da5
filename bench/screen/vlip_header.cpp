/*
 * Turns the big-endian header of one image-update message into an ImageUpdateHeader, or into an
 * error text for the first check that failed. Length, magic, version, mode and part count are
 * checked before any field is copied out, the announced JPEG length last. The result holds only
 * numbers, so it stays valid after the message is gone.
 */
#include "bench/screen/vlip_header.hpp"

namespace virelant::bench::screen {
namespace {

// Most significant byte first: 0x01 0x2c gives 300.
std::uint64_t be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::expected<ImageUpdateHeader, std::string> parse_image_update(std::span<const std::uint8_t> message) {
  if (message.size() < kImageUpdateHeaderSize)
    return std::unexpected(std::string("message shorter than its header"));
  const std::uint8_t* p = message.data();
  if (p[0] != 'V' || p[1] != 'L' || p[2] != 'I' || p[3] != 'P')
    return std::unexpected(std::string("bad magic"));
  if (p[4] != 1) return std::unexpected("unknown version " + std::to_string(p[4]));
  if (p[5] > 1) return std::unexpected("unknown mode " + std::to_string(p[5]));
  if (be(p + 64, 2) != 1) return std::unexpected(std::string("expected exactly one part"));
  ImageUpdateHeader h;
  h.patch = p[5] == 1;
  h.frame_id = be(p + 8, 8);
  h.capture_ms = be(p + 16, 8);
  h.wall_ms = be(p + 24, 8);
  h.generation = be(p + 32, 8);
  h.base_generation = be(p + 40, 8);
  h.output_width = static_cast<std::uint32_t>(be(p + 48, 4));
  h.output_height = static_cast<std::uint32_t>(be(p + 52, 4));
  h.source_width = static_cast<std::uint32_t>(be(p + 56, 4));
  h.source_height = static_cast<std::uint32_t>(be(p + 60, 4));
  h.part = {static_cast<std::uint32_t>(be(p + 68, 4)), static_cast<std::uint32_t>(be(p + 72, 4)),
            static_cast<std::uint32_t>(be(p + 76, 4)), static_cast<std::uint32_t>(be(p + 80, 4))};
  h.jpeg_bytes = static_cast<std::uint32_t>(be(p + 84, 4));
  // The length check above keeps this subtraction from wrapping. A 388-byte message must announce
  // exactly 300, one byte more or less is refused.
  if (message.size() - kImageUpdateHeaderSize != h.jpeg_bytes) {
    return std::unexpected(std::string("JPEG length does not match the message"));
  }
  return h;
}

}  // namespace virelant::bench::screen
