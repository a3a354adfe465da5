/*
 * Takes apart the agent's binary image message and decodes the picture in it for pixel checks.
 * parse_image_update reads the fixed 88-byte header and returns the JPEG bytes behind it;
 * decode_jpeg turns those into packed RGB rows, which RgbImage::snapped then reads by coordinate.
 */
#include "tests/support/image_update.hpp"

#include <turbojpeg.h>

namespace virelant::testkit {

namespace {

// Most significant byte first: 01 02 gives 258. The cast keeps bytes from 0x80 up from being
// sign-extended.
std::uint64_t be(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

}  // namespace

std::optional<ImageUpdate> parse_image_update(const WsMessage& m) {
  const auto& b = m.data;
  if (!m.binary || b.size() < 88 || b.compare(0, 4, "VLIP") != 0) return std::nullopt;
  ImageUpdate u;
  u.patch = b[5] == 1;
  u.generation = be(b, 32, 8);
  u.base_generation = be(b, 40, 8);
  u.output_width = static_cast<std::uint32_t>(be(b, 48, 4));
  u.output_height = static_cast<std::uint32_t>(be(b, 52, 4));
  u.x = static_cast<std::uint32_t>(be(b, 68, 4));
  u.y = static_cast<std::uint32_t>(be(b, 72, 4));
  u.width = static_cast<std::uint32_t>(be(b, 76, 4));
  u.height = static_cast<std::uint32_t>(be(b, 80, 4));
  const auto len = be(b, 84, 4);
  // The JPEG must fill the rest exactly, so truncated and overlong messages are refused.
  if (b.size() != 88 + len) return std::nullopt;
  u.jpeg = b.substr(88);
  return u;
}

std::uint32_t RgbImage::snapped(int x, int y) const {
  // With a width of 10, pixel (3, 2) starts at byte (2 × 10 + 3) × 3 = 69.
  const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  const auto snap = [](unsigned char c) -> std::uint32_t { return c > 128 ? 0xFF : 0; };
  return (snap(p[0]) << 16) | (snap(p[1]) << 8) | snap(p[2]);
}

std::optional<RgbImage> decode_jpeg(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  RgbImage out;
  int sub = 0, space = 0;
  bool ok = tjDecompressHeader3(tj, data, size, &out.width, &out.height, &sub, &space) == 0;
  if (ok) {
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    ok = tjDecompress2(tj, data, size, out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace virelant::testkit
