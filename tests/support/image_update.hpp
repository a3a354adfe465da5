// The agent's binary image updates as a Viewer reads them: the header
// fields the tests look at, and the JPEG decoded to RGB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ws_client.hpp"

namespace virelant::testkit {

struct ImageUpdate {
  bool patch = false;
  std::uint64_t generation = 0;
  std::uint64_t base_generation = 0;
  std::uint32_t output_width = 0, output_height = 0;
  // The patch's place in the output image (the whole image for a full one).
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::string jpeg;
};

// Nothing when `m` is not a whole image update.
std::optional<ImageUpdate> parse_image_update(const WsMessage& m);

struct RgbImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // rows of width × 3 bytes
  // The pixel at (x, y) as 0xRRGGBB, each channel snapped to 0 or 0xFF:
  // JPEG is lossy, so tests draw in full channels.
  std::uint32_t snapped(int x, int y) const;
};

std::optional<RgbImage> decode_jpeg(const std::string& jpeg);

}  // namespace virelant::testkit
