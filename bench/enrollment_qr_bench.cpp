// The enrollment dialog's QR code: a 200-character link to its SVG image
// (target: at most 2 ms).
#include <benchmark/benchmark.h>

#include "apps/desktop/supervision/enrollment_qr.hpp"

namespace {

std::string link_of_200() {
  std::string link = "https://validator.example.test/validator/enroll/";
  for (std::size_t i = 0; link.size() < 200; ++i) link += "AbCdEfGhIjKlMnOpQrStUvWxYz-_0123456789"[i % 38];
  return link;
}

void BM_EnrollmentQrOf200CharacterLink(benchmark::State& state) {
  const std::string link = link_of_200();
  for (auto _ : state) {
    auto svg = virelant::supervision::enrollment_qr_svg(link);
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_EnrollmentQrOf200CharacterLink)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
