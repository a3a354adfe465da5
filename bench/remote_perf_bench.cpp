// What performance recording costs the sender per full-motion frame: the
// recorders one frame passes through (capture, hash, published frame, encode
// stages, image update, send, acknowledgement) with reporting off and on, and
// the once-a-second report itself. Compare with the JPEG encode of the same
// frame (jpeg_bench BM_FullFrameQ85) for the share of the sender's CPU.
#include <benchmark/benchmark.h>

#include "server/media/remote_perf_metrics.hpp"
#include "server/media/remote_perf_report.hpp"

namespace {

using namespace std::chrono_literals;
using virelant::media::RemotePerfMetrics;

void one_frame(RemotePerfMetrics& m, virelant::media::ImageAckTelemetry& ack) {
  m.record_capture(500us, true);
  m.record_hash(40us);
  m.record_published_frame(14ms, 16ms, 430'000);
  m.record_encode_stages({0ns, false, 13ms, 200us});
  m.record_output_size(1920, 1080);
  m.record_image_update({false, 5, {0, 0, 1920, 1080}, 1, 1, 100.0, 430'000, 20us, 0ns, 13ms});
  m.record_websocket_send(300us, true);
  m.record_image_socket_send(300us);
  if (m.enabled()) ack.record(30ms);
}

void BM_RecordersPerFrame(benchmark::State& state) {
  RemotePerfMetrics m(state.range(0) != 0);
  // Past the trace lines of the first captures.
  for (int i = 0; i < 4; ++i) m.record_capture(1us, true);
  virelant::media::ImageAckTelemetry ack;
  ack.metrics_enabled = m.enabled();
  for (auto _ : state) {
    one_frame(m, ack);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecordersPerFrame)->Arg(0)->Arg(1)->ArgName("enabled");

void BM_ReportBuild(benchmark::State& state) {
  RemotePerfMetrics m(true);
  virelant::media::AudioTransportStats audio;
  virelant::media::ImageAckTelemetry ack;
  for (int i = 0; i < 4; ++i) (void)virelant::media::take_remote_perf_report(m, &audio, 1.0);
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i) one_frame(m, ack);
    benchmark::DoNotOptimize(virelant::media::take_remote_perf_report(m, &audio, 1.0));
  }
}
BENCHMARK(BM_ReportBuild);

}  // namespace

BENCHMARK_MAIN();
