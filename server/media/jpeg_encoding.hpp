#pragma once
// Frames to JPEG: BGRA validation, bilinear scaling to the Viewer's output
// size, cutting one output rectangle that matches the scaled full image
// pixel for pixel, and stage timings. Pure functions; callers run them on the
// blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/media/captured_frame.hpp"

namespace virelant::media {

struct EncodeStageTimings {
  std::chrono::nanoseconds resize{0};
  std::chrono::nanoseconds jpeg_encode{0};
  std::chrono::nanoseconds frame_build{0};
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool resized = false;
};

struct EncodedJpeg {
  std::vector<std::uint8_t> bytes;
  EncodeStageTimings timings;
};

struct EncodedPatch {
  std::vector<std::uint8_t> bytes;
  EncodeStageTimings timings;
  std::chrono::nanoseconds crop{0};
};

// Baseline JFIF; chroma 2x2 below quality 90, none from 90. A large picture
// is encoded in horizontal strips on several threads and joined into one
// JPEG with restart markers.
std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_to_jpeg(std::span<const std::uint8_t> bytes,
                                                                          std::size_t stride,
                                                                          std::uint32_t width,
                                                                          std::uint32_t height,
                                                                          std::uint8_t quality);
// The same in at most `strips` strips (fewer when the picture has fewer MCU
// rows); one strip is a plain single encode.
std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_to_jpeg_in_strips(
    std::span<const std::uint8_t> bytes, std::size_t stride, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality, std::uint32_t strips);
// Where a baseline JPEG of one scan keeps its frame header's height (then its
// width), its restart interval and its entropy-coded data; nothing when it is
// not such a JPEG.
struct JpegLayout {
  std::size_t height_at = 0;           // the frame header's height field
  std::size_t scan_header = 0;         // the start-of-scan marker
  std::size_t data = 0;                // first byte of entropy-coded data
  std::size_t end = 0;                 // the end-of-image marker
  std::uint16_t restart_interval = 0;  // MCUs; 0 without restart markers
};
std::optional<JpegLayout> jpeg_layout(std::span<const std::uint8_t> jpeg);

// Joins baseline JPEGs of consecutive strips (same width, tables and
// sampling; each but the last exactly `restart_interval` MCUs) into one of
// `height` rows; nothing when a strip is not such a JPEG.
std::optional<std::vector<std::uint8_t>> join_strips(std::span<const std::span<const std::uint8_t>> strips,
                                                     std::uint32_t height, std::uint16_t restart_interval);

// FULL updates. A limit of 0 disables scaling; the image is never enlarged.
std::expected<EncodedJpeg, std::string> encode_frame_to_jpeg_scaled_timed(const CapturedFrame& frame,
                                                                          std::uint8_t quality,
                                                                          std::uint32_t max_width,
                                                                          std::uint32_t max_height);

class JpegPatchCache;
struct PatchFrameChanges;

// Patches: `rect` is in output pixels of the frame scaled to output size. An
// unscaled patch goes through `cache` when one is given.
std::expected<EncodedPatch, std::string> encode_bgra_output_rect_scaled(
    const CapturedFrame& frame, std::uint32_t output_width, std::uint32_t output_height,
    const DamageRect& rect, std::uint8_t quality, JpegPatchCache* cache = nullptr,
    const PatchFrameChanges* changes = nullptr);

// Output size for limits (the FULL rule), exposed for the planner and tests.
struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};
OutputSize scaled_output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                              std::uint32_t max_height);

// Bilinear sampling of the output block (x, y, w, h) of the source scaled to
// out_w x out_h, written tightly packed into `dst` (4 * w * h bytes).
void scale_bgra_block(const std::uint8_t* src, std::size_t stride, std::uint32_t src_w, std::uint32_t src_h,
                      std::uint32_t out_w, std::uint32_t out_h, const DamageRect& block, std::uint8_t* dst);

}  // namespace virelant::media
