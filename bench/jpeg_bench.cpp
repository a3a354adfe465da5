// JPEG encoding of captured frames: a full 1920x1080 FULL update and a
// 256x256 patch at quality 85, and the scaled FULL of a high-density frame.
// Inputs are a fixed synthetic desktop (flat panels, gradients, text-like
// noise), built once.
#include <benchmark/benchmark.h>

#include <random>

#include "server/media/jpeg_encoding.hpp"

namespace {

using namespace virelant::screen_capture;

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

}  // namespace

BENCHMARK_MAIN();
