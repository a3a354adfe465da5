#include "server/media/remote_perf_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace virelant::remote_perf {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json report_json(RemotePerfMetrics& m, double elapsed, audio::types::AudioTransportStats* audio = nullptr) {
  return json::parse(take_remote_perf_report(m, audio, elapsed).json);
}

TEST(RemotePerfReport, AveragesAndSampleCountsOfTheInterval) {
  RemotePerfMetrics m(true);
  for (int i = 0; i < 10; ++i) m.record_capture(5ms, true);
  auto r = report_json(m, 1.0);
  EXPECT_EQ(r["captureMs"].get<double>(), 5.0);
  EXPECT_EQ(r["durationSamples"]["captureMs"], 10);
  EXPECT_EQ(r["captureFps"].get<double>(), 10.0);
  // The next report covers only what came after.
  r = report_json(m, 1.0);
  EXPECT_EQ(r["captureMs"].get<double>(), 0.0);
  EXPECT_EQ(r["durationSamples"]["captureMs"], 0);
}

TEST(RemotePerfReport, RatesUseTheElapsedTimeWithAFloor) {
  RemotePerfMetrics m(true);
  for (int i = 0; i < 20; ++i) m.record_websocket_send(1ms, true);
  auto r = report_json(m, 2.0);
  EXPECT_EQ(r["sentFps"].get<double>(), 10.0);
  EXPECT_EQ(r["reportIntervalMs"].get<double>(), 2000.0);
  m.record_websocket_send(1ms, true);
  r = report_json(m, 0.0002);
  EXPECT_EQ(r["sentFps"].get<double>(), 1000.0);
  EXPECT_NEAR(r["reportIntervalMs"].get<double>(), 0.2, 1e-12);
}

TEST(RemotePerfReport, FixedMembersAndWireForm) {
  RemotePerfMetrics m(true);
  m.set_stream_settings(10, 85);
  const auto report = take_remote_perf_report(m, nullptr, 1.0);
  // Compact, sorted, whole floats keep ".0".
  EXPECT_EQ(report.json.find(' '), std::string::npos);
  EXPECT_NE(report.json.find("\"largeDamageThresholdPct\":80.0"), std::string::npos);
  EXPECT_NE(report.json.find("\"base64Ms\":0.0"), std::string::npos);
  EXPECT_NE(report.json.find("\"transport\":\"binary\""), std::string::npos);
  EXPECT_LT(report.json.find("\"accumulatedDirtyRectCount\""), report.json.find("\"activeCodec\""));
  const auto r = json::parse(report.json);
  EXPECT_EQ(r["type"], "remote_perf");
  EXPECT_EQ(r["metricSemanticsRevision"], "176-1H-B1");
  EXPECT_EQ(r["activeCodec"], "image");
  EXPECT_EQ(r["hardwareAccelerated"], "unknown");
  EXPECT_EQ(r["encoderBackend"], "");
  EXPECT_EQ(r["h264Bitrate"], 0);
  EXPECT_EQ(r["captureBackend"], "starting");
  EXPECT_EQ(r["inputBackend"], "pending");
  EXPECT_EQ(r["imageUpdateMode"], "full");
  EXPECT_EQ(r["fullFrameFallbackReason"], "initial");
  EXPECT_EQ(r["targetFps"], 10);
  EXPECT_EQ(r["configuredJpegQuality"], 85);
  EXPECT_EQ(r["audioStreamingActive"], false);
}

TEST(RemotePerfReport, IdleLogLine) {
  RemotePerfMetrics m(true);
  m.set_stream_settings(10, 85);
  m.set_capture_backend("screencapturekit", std::make_shared<screen_capture::CaptureBackendStats>());
  m.input->set_backend_name("xtest");
  const auto report = take_remote_perf_report(m, nullptr, 1.0);
  EXPECT_EQ(report.log_line.rfind("[remote-perf] backend=screencapturekit input_backend=xtest "
                                  "callback_count_interval=0 capture_count_interval=0 ",
                                  0),
            0u);
  for (const char* part : {" capture_ms=0.0 ", " base64_ms=0.0 ", " skipped=0 ", " viewers=0 ",
                           " input_receive_to_dispatch_return_ms=0.000 ", " stream_req_last_any_viewer=0/0/q0 ",
                           " stream_out_last_any_viewer=0/0 target_fps=10 quality=85"}) {
    EXPECT_NE(report.log_line.find(part), std::string::npos) << part;
  }
}

TEST(RemotePerfReport, CaptureStatisticsAudioAndInputAreTaken) {
  RemotePerfMetrics m(true);
  auto stats = std::make_shared<screen_capture::CaptureBackendStats>();
  m.set_capture_backend("screencapturekit", stats);
  stats->frames_delivered = 30;
  stats->callback_micros_total = 3000;
  stats->callback_samples = 30;
  stats->slot_replaced = 2;
  m.record_watch_gap(3);
  audio::types::AudioTransportStats audio;
  audio.packets = 50;
  audio.payload_bytes = 50 * 7680;
  audio.wire_bytes = 50 * 7702;
  m.input->calls = 4;
  m.input->mouse.samples = 4;
  m.input->mouse.operations = 4;
  m.input->mouse.latency_us_sum = 2000;
  auto r = report_json(m, 1.0, &audio);
  EXPECT_EQ(r["callbackFps"].get<double>(), 30.0);
  EXPECT_EQ(r["copyMs"].get<double>(), 0.1);
  EXPECT_EQ(r["captureSlotReplaced"], 2);
  EXPECT_EQ(r["replacedFrames"], 5);
  EXPECT_EQ(r["audioPacketsPerSec"].get<double>(), 50.0);
  EXPECT_EQ(r["audioRealCaptureActive"], true);
  EXPECT_EQ(r["inputBackendCalls"], 4);
  EXPECT_EQ(r["inputMouseAvgMs"].get<double>(), 0.5);
  EXPECT_EQ(stats->frames_delivered.load(), 0u);
  EXPECT_EQ(audio.packets.load(), 0u);
  EXPECT_EQ(m.input->calls.load(), 0u);
}

TEST(RemotePerfReport, TraceLinesOnlyForTheFirstReports) {
  RemotePerfMetrics m(true);
  int traced = 0;
  for (int i = 0; i < 5; ++i) {
    const auto report = take_remote_perf_report(m, nullptr, 1.0);
    if (!report.trace_pre_swap.empty()) {
      ++traced;
      EXPECT_EQ(report.trace_pre_swap.rfind("[perf-trace] SNAPSHOT pre_swap: instance=", 0), 0u);
      EXPECT_EQ(report.trace_post_swap.rfind("[perf-trace] SNAPSHOT post_swap: captured=0", 0), 0u);
    }
  }
  EXPECT_LE(traced, 3);
  EXPECT_TRUE(take_remote_perf_report(m, nullptr, 1.0).trace_pre_swap.empty());
}

}  // namespace
}  // namespace virelant::remote_perf
