/*
 * Pins down how RemotePerfMetrics and its helpers record samples, with exact numbers rather than
 * tolerances. Each test builds its own metrics object, feeds recorders known durations and then
 * reads the public counters or the last image update back. ScopedLogCapture supplies the log lines
 * where tracing matters. Besides the counters, the tests cover the on/off switch, the guard that
 * keeps the viewer gauge and the smoothing of acknowledgement times.
 */
#include "server/media/remote_perf_metrics.hpp"

#include <gtest/gtest.h>

#include "shared/log/log.hpp"

namespace virelant::media {
namespace {

using namespace std::chrono_literals;

std::size_t trace_lines(const logging::ScopedLogCapture& log) {
  std::size_t n = 0;
  // Calling rfind with position 0 can match at the start alone, so this is a prefix test; the text
  // further inside a message does not count.
  for (const auto& line : log.lines()) n += line.message.rfind("[perf-trace]", 0) == 0 ? 1 : 0;
  return n;
}

void call_every_recorder(RemotePerfMetrics& m) {
  m.record_capture(1ms, true);
  m.record_hash(1ms);
  m.record_skipped_unchanged();
  m.record_published_frame(1ms, 2ms, 100);
  m.record_websocket_send(1ms, true);
  m.record_image_socket_send(1ms);
  m.record_encode_stages({1ms, true, 1ms, 1ms});
  m.record_image_update({true, 7, {1, 2, 3, 4}, 1, 1, 5.0, 100, 1ms, 1ms, 1ms});
  m.record_watch_gap(2);
  m.record_receive_to_dispatch(1ms);
  m.record_requested_prefs(640, 480, 70);
  m.record_output_size(640, 480);
}

TEST(RemotePerfMetrics, SwitchedOffRecordsNothingButNames) {
  logging::ScopedLogCapture log;
  RemotePerfMetrics m(false);
  // The updates passed in here are dirty patches, so the mode "full" expected below shows that the
  // last-update record kept its initial value too.
  for (int i = 0; i < 1000; ++i) call_every_recorder(m);
  for (const Counter* c :
       {&m.capture.total_us, &m.capture.count, &m.capture_successes, &m.encoded_frames, &m.send_successes,
        &m.skipped_unchanged, &m.viewer_watch_gap_frames, &m.frame_bytes_total, &m.hash.count,
        &m.resized_frames, &m.jpeg_encode.count, &m.dirty_updates, &m.receive_to_dispatch.count,
        &m.image_socket_send_await.count}) {
    EXPECT_EQ(c->load(), 0u);
  }
  EXPECT_EQ(m.requested_width.load(), 0u);
  EXPECT_EQ(m.image_update_recent().mode, "full");
  EXPECT_EQ(trace_lines(log), 0u);

  EXPECT_EQ(m.capture_backend_name(), "starting");
  EXPECT_EQ(m.input_backend_name(), "pending");
  // Back end names are stored although recording is off, unlike the counters above.
  m.set_capture_backend("screencapturekit", std::make_shared<media::CaptureBackendStats>());
  m.set_input_backend();
  EXPECT_EQ(m.capture_backend_name(), "screencapturekit");
  EXPECT_NE(m.capture_backend_stats(), nullptr);
  EXPECT_EQ(m.input_backend_name(), "none");
}

TEST(RemotePerfMetrics, TraceLinesOnlyUntilTheThirdCapture) {
  logging::ScopedLogCapture log;
  RemotePerfMetrics m(true);
  // Hash samples are traced as long as fewer than three captures have been counted, so this gives
  // the first line and the three captures give the other three.
  m.record_hash(1ms);
  EXPECT_EQ(trace_lines(log), 1u);
  for (int i = 0; i < 3; ++i) m.record_capture(2ms, true);
  const auto lines = log.lines();
  ASSERT_EQ(trace_lines(log), 4u);
  // Index 1 is the first capture, after the hash line at index 0. Its samples_after is read once
  // the sample has been added, hence 1 and not 0.
  EXPECT_NE(
      lines[1].message.find("record_capture: duration_us=2000 succeeded=true enabled=true samples_after=1"),
      std::string::npos);
  EXPECT_NE(lines[3].message.find("samples_after=3"), std::string::npos);
  for (int i = 0; i < 5; ++i) {
    m.record_capture(1ms, false);
    m.record_hash(1ms);
    m.record_websocket_send(1ms, true);
    m.record_published_frame(1ms, 1ms, 1);
  }
  EXPECT_EQ(trace_lines(log), 4u);
  // A failed capture still adds its duration.
  EXPECT_EQ(m.capture_failures.load(), 5u);
  EXPECT_EQ(m.capture_successes.load(), 3u);
  // 3 * 2000 + 5 * 1000 = 11000 microseconds, from successes and failures together.
  EXPECT_EQ(m.capture.total_us.load(), 3 * 2000u + 5 * 1000u);
}

TEST(RemotePerfMetrics, DurationsInWholeMicroseconds) {
  RemotePerfMetrics m(true);
  m.record_receive_to_dispatch(1500ms);
  EXPECT_EQ(m.receive_to_dispatch.total_us.load(), 1'500'000u);
  // 999 ns truncates to 0 microseconds: the total stays put, but the sample still raises the count
  // to 2.
  m.record_receive_to_dispatch(999ns);
  EXPECT_EQ(m.receive_to_dispatch.total_us.load(), 1'500'000u);
  EXPECT_EQ(m.receive_to_dispatch.count.load(), 2u);
}

TEST(RemotePerfMetrics, PublishedFrameFeedsBothPipelineTotals) {
  RemotePerfMetrics m(true);
  // The second duration, 7 ms, goes into two totals; the first, 3 ms, is the encode time.
  m.record_published_frame(3ms, 7ms, 1234);
  EXPECT_EQ(m.encoded_frames.load(), 1u);
  EXPECT_EQ(m.encode.total_us.load(), 3000u);
  EXPECT_EQ(m.callback_to_encoded.total_us.load(), 7000u);
  EXPECT_EQ(m.compatibility_pipeline.total_us.load(), 7000u);
  EXPECT_EQ(m.frame_bytes_total.load(), 1234u);
  // The false flag means that no resize took place, so its duration is not counted as a sample,
  // while the JPEG stage is.
  m.record_encode_stages({0ms, false, 2ms, 1ms});
  EXPECT_EQ(m.resize.count.load(), 0u);
  EXPECT_EQ(m.jpeg_encode.count.load(), 1u);
}

TEST(RemotePerfMetrics, LastImageUpdateIsReplacedWhole) {
  RemotePerfMetrics m(true);
  // For a patch the reason code 7 is ignored and the byte count lands in patch_bytes. The last
  // duration, 1500 us, becomes 1.5 ms.
  m.record_image_update({true, 7, {10, 20, 30, 40}, 3, 2, 12.5, 900, 1ms, 1ms, 1500us});
  auto r = m.image_update_recent();
  EXPECT_EQ(r.mode, "dirty");
  EXPECT_EQ(r.fallback_reason, "");
  EXPECT_EQ(r.patch_bytes, 900u);
  EXPECT_DOUBLE_EQ(r.patch_encode_ms, 1.5);
  // A full frame must clear what the patch left behind: patch bytes and patch encode time return
  // to 0, and the 5000 bytes go to full_frame_bytes.
  m.record_image_update({false, 1, {0, 0, 100, 100}, 0, 0, 100.0, 5000, 1ms, 0ms, 3ms});
  r = m.image_update_recent();
  EXPECT_EQ(r.mode, "full");
  EXPECT_EQ(r.fallback_reason, "geometry_change");
  EXPECT_EQ(r.patch_bytes, 0u);
  EXPECT_EQ(r.full_frame_bytes, 5000u);
  EXPECT_EQ(r.patch_encode_ms, 0.0);
  EXPECT_EQ(m.dirty_updates.load(), 1u);
  EXPECT_EQ(m.full_updates.load(), 1u);
}

TEST(RemotePerfMetrics, ViewerGaugeFollowsGuardsOnlyWhileEnabled) {
  auto on = std::make_shared<RemotePerfMetrics>(true);
  auto off = std::make_shared<RemotePerfMetrics>(false);
  {
    // Two guards on one object count as two viewers. The inner scope ends before the next check,
    // so their destructors must bring the gauge back to 0.
    ViewerMetricsGuard a(on), b(on), c(off);
    EXPECT_EQ(on->connected_viewers.load(), 2u);
    EXPECT_EQ(off->connected_viewers.load(), 0u);
  }
  EXPECT_EQ(on->connected_viewers.load(), 0u);
  // A guard without metrics must survive both construction and destruction.
  ViewerMetricsGuard none(nullptr);
}

TEST(ImageAckTelemetry, SmoothsAcknowledgementTimes) {
  ImageAckTelemetry t;
  // A missing time is no sample: nothing is set and the count stays 0.
  t.record(std::nullopt);
  EXPECT_FALSE(t.last_ms);
  EXPECT_EQ(t.samples, 0u);
  t.record(100ms);
  EXPECT_DOUBLE_EQ(*t.recent_ms, 100.0);
  t.record(200ms);
  // The first time is taken as it is; later ones weigh a quarter: 100 * 0.75 + 200 * 0.25 = 125,
  // then 125 * 0.75 + 100 * 0.25 = 118.75.
  EXPECT_DOUBLE_EQ(*t.recent_ms, 125.0);
  t.record(100ms);
  EXPECT_DOUBLE_EQ(*t.recent_ms, 118.75);
  EXPECT_DOUBLE_EQ(*t.last_ms, 100.0);
  EXPECT_EQ(t.samples, 3u);
  // At its maximum the sample count stays there instead of wrapping to 0.
  t.samples = UINT64_MAX;
  t.record(1ms);
  EXPECT_EQ(t.samples, UINT64_MAX);
}

}  // namespace
}  // namespace virelant::media
