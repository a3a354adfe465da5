// JPEG encoding of captured frames: a full 1920x1080 FULL update and a
// 256x256 patch at quality 85, the scaled FULL of a high-density frame, and
// one large part over a moving block, encoded whole and through the patch
// cache.
// Inputs are a fixed synthetic desktop (flat panels, gradients, text-like
// noise), built once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "server/media/jpeg_encoding.hpp"
#include "server/media/jpeg_patch_cache.hpp"

namespace {

using namespace virelant::media;

CapturedFrame desktop_frame(std::uint32_t w, std::uint32_t h) {
  const std::size_t stride = 4ull * w;
  std::vector<std::uint8_t> bytes(stride * h);
  std::mt19937 rng(42);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bytes.data() + y * stride + 4ull * x;
      if (y < h / 20) {  // a menu bar
        p[0] = p[1] = p[2] = 235;
      } else if (x < w / 3) {  // a window with "text"
        const bool ink = (y / 14) % 2 == 0 && (rng() % 4 == 0);
        p[0] = p[1] = p[2] = ink ? 30 : 250;
      } else {  // wallpaper gradient
        p[0] = static_cast<std::uint8_t>(x * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = static_cast<std::uint8_t>((x + y) % 256);
      }
      p[3] = 255;
    }
  }
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.data = BgraData{FrameBuffer(std::move(bytes)), stride};
  return f;
}

void BM_FullFrameQ85(benchmark::State& state) {
  const CapturedFrame frame = desktop_frame(1920, 1080);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encode_frame_to_jpeg_scaled_timed(frame, 85, 0, 0);
    if (!jpeg) state.SkipWithError(jpeg.error().c_str());
    bytes = jpeg->bytes.size();
    benchmark::DoNotOptimize(jpeg->bytes.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullFrameQ85)->Unit(benchmark::kMillisecond);

void BM_Patch256Q85(benchmark::State& state) {
  const CapturedFrame frame = desktop_frame(1920, 1080);
  const DamageRect part{600, 400, 256, 256};
  for (auto _ : state) {
    auto jpeg = encode_bgra_output_rect_scaled(frame, 1920, 1080, part, 85);
    if (!jpeg) state.SkipWithError(jpeg.error().c_str());
    benchmark::DoNotOptimize(jpeg->bytes.data());
  }
}
BENCHMARK(BM_Patch256Q85)->Unit(benchmark::kMicrosecond);

void BM_ScaledFullFrameQ85(benchmark::State& state) {
  const CapturedFrame frame = desktop_frame(3024, 1964);
  for (auto _ : state) {
    auto jpeg = encode_frame_to_jpeg_scaled_timed(frame, 85, 1512, 1512);
    if (!jpeg) state.SkipWithError(jpeg.error().c_str());
    benchmark::DoNotOptimize(jpeg->bytes.data());
  }
}
BENCHMARK(BM_ScaledFullFrameQ85)->Unit(benchmark::kMillisecond);

// A 256x256 block moves 12 px a frame inside a fixed 1200x700 part (the
// counter corner to the block's path, as in the W1 screen workload); each
// iteration is one frame. Arg 0 encodes the part whole, 1 through the cache.
void BM_MovingBlockPartQ85(benchmark::State& state) {
  const CapturedFrame base = desktop_frame(1920, 1080);
  const auto& bgra = *base.bgra();
  std::vector<std::uint8_t> pixels(bgra.bytes.span().begin(), bgra.bytes.span().end());
  const std::vector<std::uint8_t> background = pixels;
  const std::size_t stride = bgra.bytes_per_row;
  const DamageRect part{8, 8, 1200, 700};
  JpegPatchCache cache;
  const bool cached = state.range(0) == 1;
  std::uint32_t index = 0;
  std::uint32_t bx = 0;
  std::uint32_t by = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint32_t r = 0; r < 256; ++r) {  // the old place back, then the block
      std::memcpy(pixels.data() + (by + r) * stride + 4ull * bx,
                  background.data() + (by + r) * stride + 4ull * bx, 4 * 256);
    }
    bx = 150 + (index * 12) % 700;
    by = 80 + (index * 7) % 300;
    for (std::uint32_t r = 0; r < 256; ++r) {
      std::uint8_t* row = pixels.data() + (by + r) * stride + 4ull * bx;
      for (std::uint32_t c = 0; c < 256; ++c) row[4 * c] ^= static_cast<std::uint8_t>(0x40 + (c ^ r));
    }
    ++index;
    state.ResumeTiming();
    std::optional<std::expected<std::vector<std::uint8_t>, std::string>> jpeg;
    if (cached) jpeg = cache.encode(pixels, stride, 1920, 1080, part, 85);
    if (!jpeg) {
      jpeg = encode_bgra_to_jpeg(std::span(pixels).subspan(part.y * stride + 4ull * part.x), stride,
                                 part.width, part.height, 85);
    }
    if (!*jpeg) state.SkipWithError(jpeg->error().c_str());
    bytes = (*jpeg)->size();
    benchmark::DoNotOptimize((*jpeg)->data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  if (cached) {
    const auto c = cache.counters();
    state.counters["encoded_mcus_per_part"] =
        static_cast<double>(c.encoded_mcus) / static_cast<double>(std::max<std::uint64_t>(c.parts, 1));
  }
}
BENCHMARK(BM_MovingBlockPartQ85)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
