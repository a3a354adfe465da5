#include "server/media/jpeg_encoding.hpp"

#include <turbojpeg.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace virelant::screen_capture {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// Compressors and their worst-case output buffers are shared by all encoding
// threads: an encode borrows one and gives it back, so there are only as
// many as encodes ever ran at once, not one per pool thread (a full-screen
// buffer is several MiB).
struct TurboCompressor {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;

  TurboCompressor() : handle(tjInitCompress()) {}
  ~TurboCompressor() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
  TurboCompressor(const TurboCompressor&) = delete;
  TurboCompressor& operator=(const TurboCompressor&) = delete;

  bool reserve(unsigned long size) {
    if (size <= capacity) return true;
    if (buffer) tjFree(buffer);
    buffer = tjAlloc(static_cast<int>(std::min<unsigned long>(size, std::numeric_limits<int>::max())));
    capacity = buffer ? size : 0;
    return buffer != nullptr;
  }
};

// Idle compressors kept beyond this are freed: more than two encodes at once
// is rare (the shared encoder joins Viewers that want the same image).
constexpr std::size_t kIdleCompressors = 2;

class CompressorPool {
 public:
  struct Lease {
    std::unique_ptr<TurboCompressor> compressor;
    ~Lease() { pool().give_back(std::move(compressor)); }
    TurboCompressor* operator->() const { return compressor.get(); }
  };

  static CompressorPool& pool() {
    static CompressorPool instance;
    return instance;
  }

  Lease take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return Lease{std::move(c)};
      }
    }
    return Lease{std::make_unique<TurboCompressor>()};
  }

 private:
  void give_back(std::unique_ptr<TurboCompressor> c) {
    if (!c) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdleCompressors) idle_.push_back(std::move(c));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<TurboCompressor>> idle_;
};

bool mul_overflows(std::size_t a, std::size_t b, std::size_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint32_t>::max() : out;
}

inline std::uint8_t round_byte(float v) {
  // Round half away from zero; v is never negative here. v - trunc(v) is
  // exact in single precision, unlike v + 0.5f.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const int whole = static_cast<int>(v);
  return static_cast<std::uint8_t>(whole + ((v - static_cast<float>(whole)) >= 0.5f ? 1 : 0));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_to_jpeg(std::span<const std::uint8_t> bytes,
                                                                          std::size_t stride,
                                                                          std::uint32_t width,
                                                                          std::uint32_t height,
                                                                          std::uint8_t quality) {
  if (width > 65535) return std::unexpected(fmt::format("capture width {} exceeds JPEG limit", width));
  if (height > 65535) return std::unexpected(fmt::format("capture height {} exceeds JPEG limit", height));
  // The last row needs only its pixels, not a whole stride: a part of a
  // larger frame is encoded in place.
  std::size_t needed = 0;
  if (mul_overflows(stride, height, &needed))
    return std::unexpected(std::string("BGRA frame dimensions overflow"));
  if (height > 0) needed = needed - stride + 4ull * width;
  if (stride < 4ull * width || bytes.size() < needed) {
    return std::unexpected(
        fmt::format("invalid BGRA frame: {}x{}, stride={}, bytes={}", width, height, stride, bytes.size()));
  }
  const auto lease = CompressorPool::pool().take();
  auto& tj = *lease.compressor;
  if (!tj.handle) return std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(nullptr));
  // The encoder reads rows through the stride itself, so a padded frame
  // needs no tightly packed copy.
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsampling);
  if (worst == static_cast<unsigned long>(-1) || !tj.reserve(worst)) {
    return std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(tj.handle));
  }
  unsigned long size = tj.capacity;
  const int rc = tjCompress2(tj.handle, bytes.data(), static_cast<int>(width), static_cast<int>(stride),
                             static_cast<int>(height), TJPF_BGRX, &tj.buffer, &size, subsampling, quality,
                             TJFLAG_NOREALLOC);
  if (rc != 0) return std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(tj.handle));
  return std::vector<std::uint8_t>(tj.buffer, tj.buffer + size);
}

OutputSize scaled_output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                              std::uint32_t max_height) {
  if (max_width == 0 || max_height == 0 || width == 0 || height == 0) return {width, height};
  const double scale =
      std::min({static_cast<double>(max_width) / width, static_cast<double>(max_height) / height, 1.0});
  if (!(scale < 1.0)) return {width, height};
  const auto dim = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(scale * v)));
  };
  return {dim(width), dim(height)};
}

void scale_bgra_block(const std::uint8_t* src, std::size_t stride, std::uint32_t src_w, std::uint32_t src_h,
                      std::uint32_t out_w, std::uint32_t out_h, const DamageRect& block, std::uint8_t* dst) {
  const float ratio_y = static_cast<float>(src_h) / static_cast<float>(out_h);
  const float ratio_x = static_cast<float>(src_w) / static_cast<float>(out_w);

  struct Tap {
    std::size_t off0, off1;
    float f;
  };
  std::vector<Tap> cols(block.width);
  for (std::uint32_t c = 0; c < block.width; ++c) {
    const auto j = static_cast<float>(block.x + c);
    const float sx = std::max(ratio_x * (j + 0.5f) - 0.5f, 0.0f);
    const auto col0 = std::min(static_cast<std::uint32_t>(std::floor(sx)), src_w - 1);
    const auto col1 = std::min(col0 + 1, src_w - 1);
    const float fx = std::clamp(sx - static_cast<float>(col0), 0.0f, 1.0f);
    cols[c] = {static_cast<std::size_t>(col0) * 4, static_cast<std::size_t>(col1) * 4, fx};
  }

  std::uint8_t* out = dst;
  for (std::uint32_t r = 0; r < block.height; ++r) {
    const auto i = static_cast<float>(block.y + r);
    const float sy = ratio_y * (i + 0.5f) - 0.5f;
    const float floor_sy = std::floor(sy);
    const std::uint32_t row0 =
        floor_sy < 0.0f ? 0 : std::min(static_cast<std::uint32_t>(floor_sy), src_h - 1);
    const std::uint32_t row1 = std::min(row0 + 1, src_h - 1);
    const float fy = std::clamp(sy - static_cast<float>(row0), 0.0f, 1.0f);
    const std::uint8_t* p0 = src + static_cast<std::size_t>(row0) * stride;
    const std::uint8_t* p1 = src + static_cast<std::size_t>(row1) * stride;
    for (const Tap& t : cols) {
      const float fx = t.f;
      for (int ch = 0; ch < 4; ++ch) {
        const float top =
            (1.0f - fx) * static_cast<float>(p0[t.off0 + ch]) + fx * static_cast<float>(p0[t.off1 + ch]);
        const float bottom =
            (1.0f - fx) * static_cast<float>(p1[t.off0 + ch]) + fx * static_cast<float>(p1[t.off1 + ch]);
        *out++ = round_byte((1.0f - fy) * top + fy * bottom);
      }
    }
  }
}

std::expected<EncodedJpeg, std::string> encode_frame_to_jpeg_scaled_timed(const CapturedFrame& frame,
                                                                          std::uint8_t quality,
                                                                          std::uint32_t max_width,
                                                                          std::uint32_t max_height) {
  if (const auto* jpeg = frame.jpeg()) return EncodedJpeg{jpeg->bytes, {}};
  const BgraData& bgra = *frame.bgra();
  const std::size_t stride = bgra.bytes_per_row;
  std::size_t needed = 0;
  if (mul_overflows(stride, frame.height, &needed)) {
    return std::unexpected(std::string("BGRA frame dimensions overflow"));
  }
  if (frame.width == 0 || frame.height == 0 || stride < 4ull * frame.width || bgra.bytes.size() < needed) {
    return std::unexpected(std::string("invalid BGRA frame for JPEG encode"));
  }
  const OutputSize out = scaled_output_size(frame.width, frame.height, max_width, max_height);
  EncodedJpeg result;
  result.timings.output_width = out.width;
  result.timings.output_height = out.height;
  if (out.width == frame.width && out.height == frame.height) {
    const auto start = Clock::now();
    auto jpeg = encode_bgra_to_jpeg(bgra.bytes.span(), stride, frame.width, frame.height, quality);
    result.timings.jpeg_encode = since(start);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    result.bytes = std::move(*jpeg);
    return result;
  }
  const auto resize_start = Clock::now();
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(out.width) * out.height * 4);
  scale_bgra_block(bgra.bytes.data(), stride, frame.width, frame.height, out.width, out.height,
                   DamageRect{0, 0, out.width, out.height}, scaled.data());
  result.timings.resize = since(resize_start);
  result.timings.resized = true;
  const auto encode_start = Clock::now();
  auto jpeg = encode_bgra_to_jpeg(scaled, 4ull * out.width, out.width, out.height, quality);
  result.timings.jpeg_encode = since(encode_start);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  result.bytes = std::move(*jpeg);
  return result;
}

std::expected<EncodedPatch, std::string> encode_bgra_output_rect_scaled(const CapturedFrame& frame,
                                                                        std::uint32_t output_width,
                                                                        std::uint32_t output_height,
                                                                        const DamageRect& rect,
                                                                        std::uint8_t quality) {
  const BgraData* bgra = frame.bgra();
  if (!bgra) return std::unexpected(std::string("dirty IMAGE requires a BGRA capture"));
  if (output_width == 0 || output_height == 0 || frame.width == 0 || frame.height == 0 || rect.width == 0 ||
      rect.height == 0 || rect.x >= output_width || rect.y >= output_height ||
      saturating_add(rect.x, rect.width) > output_width ||
      saturating_add(rect.y, rect.height) > output_height) {
    return std::unexpected(std::string("dirty IMAGE crop is outside output geometry"));
  }
  const std::size_t stride = bgra->bytes_per_row;
  std::size_t needed = 0;
  if (mul_overflows(stride, frame.height, &needed)) {
    return std::unexpected(std::string("BGRA frame dimensions overflow"));
  }
  if (stride < 4ull * frame.width || bgra->bytes.size() < needed) {
    return std::unexpected(std::string("invalid BGRA capture for dirty IMAGE"));
  }
  const bool scaled = output_width != frame.width || output_height != frame.height;
  const std::size_t row_bytes = 4ull * rect.width;
  std::vector<std::uint8_t> block;
  std::span<const std::uint8_t> pixels;
  std::size_t pixels_stride = stride;
  std::chrono::nanoseconds crop{0};
  if (scaled) {
    const auto crop_start = Clock::now();
    block.resize(row_bytes * rect.height);
    scale_bgra_block(bgra->bytes.data(), stride, frame.width, frame.height, output_width, output_height, rect,
                     block.data());
    crop = since(crop_start);
    pixels = block;
    pixels_stride = row_bytes;
  } else {
    // Unscaled: the encoder reads the part straight out of the frame.
    const std::size_t offset = static_cast<std::size_t>(rect.y) * stride + 4ull * rect.x;
    pixels = bgra->bytes.span().subspan(offset);
  }
  const auto encode_start = Clock::now();
  auto jpeg = encode_bgra_to_jpeg(pixels, pixels_stride, rect.width, rect.height, quality);
  EncodedPatch result;
  result.timings.jpeg_encode = since(encode_start);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  result.bytes = std::move(*jpeg);
  result.timings.resize = scaled ? crop : std::chrono::nanoseconds{0};
  result.timings.output_width = output_width;
  result.timings.output_height = output_height;
  result.timings.resized = scaled;
  result.crop = scaled ? std::chrono::nanoseconds{0} : crop;
  return result;
}

}  // namespace virelant::screen_capture
