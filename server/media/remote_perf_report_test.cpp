/*
 * Checks the report from both ends: small tests trace single figures by hand, and one large test
 * compares the whole JSON text and log line with fixed strings. The helpers fill a metrics object,
 * its capture statistics and the audio counters, and every report then empties the interval
 * counters, so the order of recording and reporting matters in each test. The limit on trace lines
 * is shared by the process, so the test for it must not depend on which tests ran before.
 */
#include "server/media/remote_perf_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace virelant::media {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each call takes a report and thereby empties the interval counters, so a test that needs several
// members must keep the returned object instead of calling again.
json report_json(RemotePerfMetrics& m, double elapsed, media::AudioTransportStats* audio = nullptr) {
  return json::parse(take_remote_perf_report(m, audio, elapsed).json);
}

TEST(RemotePerfReport, AveragesAndSampleCountsOfTheInterval) {
  RemotePerfMetrics m(true);
  // Ten captures of 5 ms add up to 50000 us; divided by 10 samples and by 1000 this is 5.0 ms, and
  // ten successes in one second are 10.0 per second.
  for (int i = 0; i < 10; ++i) m.record_capture(5ms, true);
  auto r = report_json(m, 1.0);
  EXPECT_EQ(r["captureMs"].get<double>(), 5.0);
  EXPECT_EQ(r["durationSamples"]["captureMs"], 10);
  EXPECT_EQ(r["captureFps"].get<double>(), 10.0);
  // The next report covers only what came after.
  r = report_json(m, 1.0);
  // With no samples the average must be a plain 0.0 and not null, and the zero count lets a reader
  // tell "no samples" from "took no time".
  EXPECT_EQ(r["captureMs"].get<double>(), 0.0);
  EXPECT_EQ(r["durationSamples"]["captureMs"], 0);
}

TEST(RemotePerfReport, RatesUseTheElapsedTimeWithAFloor) {
  RemotePerfMetrics m(true);
  for (int i = 0; i < 20; ++i) m.record_websocket_send(1ms, true);
  auto r = report_json(m, 2.0);
  // 20 sends in 2 s are 10 per second.
  EXPECT_EQ(r["sentFps"].get<double>(), 10.0);
  EXPECT_EQ(r["reportIntervalMs"].get<double>(), 2000.0);
  m.record_websocket_send(1ms, true);
  r = report_json(m, 0.0002);
  // One send in 0.2 ms would be 5000 per second; the lower bound of 1 ms makes it 1000. The
  // interval length below is still reported as measured, and compared with a tolerance because
  // 0.0002 has no exact binary form.
  EXPECT_EQ(r["sentFps"].get<double>(), 1000.0);
  EXPECT_NEAR(r["reportIntervalMs"].get<double>(), 0.2, 1e-12);
}

TEST(RemotePerfReport, FixedMembersAndWireForm) {
  RemotePerfMetrics m(true);
  m.set_stream_settings(10, 85);
  const auto report = take_remote_perf_report(m, nullptr, 1.0);
  // Compact, sorted, whole floats keep ".0".
  EXPECT_EQ(report.json.find(' '), std::string::npos);
  // These checks look at the text and not at the parsed value, because after parsing 80 and 80.0
  // compare equal.
  EXPECT_NE(report.json.find("\"largeDamageThresholdPct\":80.0"), std::string::npos);
  EXPECT_NE(report.json.find("\"base64Ms\":0.0"), std::string::npos);
  EXPECT_NE(report.json.find("\"transport\":\"binary\""), std::string::npos);
  EXPECT_LT(report.json.find("\"accumulatedDirtyRectCount\""), report.json.find("\"activeCodec\""));
  const auto r = json::parse(report.json);
  EXPECT_EQ(r["type"], "remote_perf");
  EXPECT_EQ(r["metricSemanticsRevision"], "176-1H-B1");
  // From here to the fallback reason come the defaults of a metrics object on which no codec, back
  // end or image update has been recorded.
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
  m.set_capture_backend("screencapturekit", std::make_shared<media::CaptureBackendStats>());
  // Sets the name on the input record itself; the report reads it back through input_backend_name.
  m.input->set_backend_name("xtest");
  const auto report = take_remote_perf_report(m, nullptr, 1.0);
  // The search result 0 means that the line begins with this text, which also fixes the order of
  // the first fields.
  EXPECT_EQ(report.log_line.rfind("[remote-perf] backend=screencapturekit input_backend=xtest "
                                  "callback_count_interval=0 capture_count_interval=0 ",
                                  0),
            0u);
  // The spaces around most parts keep a value from matching as the start of a longer one, such as
  // 0 in 0.5. The last part ends with the configured quality 85, which wins over the requested 0.
  for (const char* part :
       {" capture_ms=0.0 ", " base64_ms=0.0 ", " skipped=0 ", " viewers=0 ",
        " input_receive_to_dispatch_return_ms=0.000 ", " stream_req_last_any_viewer=0/0/q0 ",
        " stream_out_last_any_viewer=0/0 target_fps=10 quality=85"}) {
    EXPECT_NE(report.log_line.find(part), std::string::npos) << part;
  }
}

TEST(RemotePerfReport, CaptureStatisticsAudioAndInputAreTaken) {
  RemotePerfMetrics m(true);
  auto stats = std::make_shared<media::CaptureBackendStats>();
  m.set_capture_backend("screencapturekit", stats);
  stats->frames_delivered = 30;
  // 3000 us over 30 samples are 100 us, so copyMs is 0.1.
  stats->callback_micros_total = 3000;
  stats->callback_samples = 30;
  // Together with the gap of 3 recorded below, this gives 5 replaced frames.
  stats->slot_replaced = 2;
  m.record_watch_gap(3);
  media::AudioTransportStats audio;
  audio.packets = 50;
  audio.payload_bytes = 50 * 7680;
  audio.wire_bytes = 50 * 7702;
  // Calls, samples and operations are separate counters. The average uses operations: 2000 us / 4
  // = 500 us, or 0.5 ms.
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
  // The report empties the caller's own records and not copies of them, in all three places:
  // capture statistics, audio and input.
  EXPECT_EQ(stats->frames_delivered.load(), 0u);
  EXPECT_EQ(audio.packets.load(), 0u);
  EXPECT_EQ(m.input->calls.load(), 0u);
}

// The values that no report resets: two Viewers, their stream and one patch
// (which also counts an update and two durations of the interval).
void record_last_values(RemotePerfMetrics& m) {
  // Called directly and not through a guard, so the gauge stays at 2 for the rest of the test.
  m.viewer_connected();
  m.viewer_connected();
  m.record_requested_prefs(1280, 720, 70);
  m.record_output_size(1024, 576);
  // The reason must not show, since a patch reports an empty fallback reason. The two durations
  // left out here still count as samples of zero length.
  m.record_image_update({.patch = true,
                         .reason = 9,
                         .rect = {16, 32, 64, 48},
                         .damage_total = 5,
                         .damage_rects = 2,
                         .coverage = 12.5,
                         .jpeg_bytes = 4096,
                         .jpeg_encode = 1500us});
}

// Every value that a report reads: each interval counter a distinct amount,
// then the last values.
void record_everything(RemotePerfMetrics& m, media::CaptureBackendStats& stats,
                       media::AudioTransportStats& audio) {
  // One running number feeds all counters, so mixing up two of them in the report changes the
  // expected text.
  std::uint64_t next = 3;
  const auto fill = [&](Counter& c) { c = next++; };
  const auto fill_duration = [&](DurationCounter& d) {
    d.count = next++;
    // For the first duration the count is 3 and the next number 4, so the total is 3 * 100 * 4 =
    // 1200 us and the average 400 us, or 0.4 ms.
    d.total_us = d.count * 100 * next++;  // an average of a tenth of that in ms
  };
  for (DurationCounter* d :
       {&m.capture, &m.callback_to_encoded, &m.encode, &m.websocket_send, &m.image_socket_send_await,
        &m.compatibility_pipeline, &m.hash, &m.resize, &m.jpeg_encode, &m.frame_build, &m.receive_to_dispatch,
        &m.damage_processing, &m.crop_extraction})
    fill_duration(*d);
  // The order of this list fixes the expected numbers: the durations use up 3 to 28, so
  // capture_successes gets 29, capture_failures 30, and so on up to 48 for the input calls.
  // Inserting an entry shifts all that follow.
  for (Counter* c : {&m.capture_successes,     &m.capture_failures,
                     &m.encoded_frames,        &m.send_successes,
                     &m.skipped_unchanged,     &m.viewer_watch_gap_frames,
                     &m.frame_bytes_total,     &m.frame_bytes_count,
                     &m.resized_frames,        &m.full_updates,
                     &m.dirty_updates,         &stats.frames_delivered,
                     &stats.callback_failures, &stats.callback_micros_total,
                     &stats.callback_samples,  &stats.slot_replaced,
                     &audio.packets,           &audio.payload_bytes,
                     &audio.wire_bytes,        &m.input->calls})
    fill(*c);
  for (auto* kind : {&m.input->mouse, &m.input->keyboard, &m.input->scroll}) {
    fill(kind->samples);
    fill(kind->operations);
    // The extra amount makes the average slightly uneven. For the mouse, 50 operations and 50 *
    // 700 + 51 = 35051 us give 0.70102 ms, so dividing by the 49 samples instead would be noticed.
    kind->latency_us_sum = kind->operations * 700 + next++;
  }
  // Replaces the small running number, so that the frame size and the byte rates come out at a
  // realistic scale.
  m.frame_bytes_total = 5'000'000;
  // Must come last, because the update adds to counters filled above: dirty_updates goes from 39
  // to 40 and the damage and crop counts from 25 and 27 to 26 and 28. Filling afterwards would
  // overwrite those additions.
  record_last_values(m);
}

// Every member of a report, with every counter it reads, in its wire form.
TEST(RemotePerfReport, EveryMemberOfAFullInterval) {
  RemotePerfMetrics m(true);
  // A configured quality of 0 tests the fallback: the message shows 0 for the configured value,
  // while the log line ends with the requested 70.
  m.set_stream_settings(30, 0);
  auto stats = std::make_shared<media::CaptureBackendStats>();
  m.set_capture_backend("x11", stats);
  m.input->set_backend_name("xtest");
  media::AudioTransportStats audio;
  record_everything(m, *stats, audio);
  // Dividing by 1.25 s separates rates from counts: 29 captures show as 23.2 per second in the
  // message but as 29 in the log line.
  const auto report = take_remote_perf_report(m, &audio, 1.25);
  // The damage average shows the additional zero sample: 25 * 100 * 26 = 65000 us over 26 samples
  // is 2.5 ms. copyMs is 42 us over 43 samples, a fraction that the message prints in full.
  EXPECT_EQ(
      report.json,
      R"({"accumulatedDirtyRectCount":2,"activeCodec":"image","audioJsonBytesPerSec":37.6,)"
      R"("audioPacketsPerSec":36.0,"audioPayloadBytesPerSec":36.8,"audioPayloadPresent":true,)"
      R"("audioPcmBytesPerSec":36.8,"audioRealCaptureActive":true,"audioStreamingActive":true,)"
      R"("audioWireBytesPerSec":37.6,"averageFrameSizeKb":135.63368055555554,"base64Ms":0.0,)"
      R"("callbackFailures":41,"callbackFps":32.0,"callbackToEncodedMs":0.6,"captureBackend":"x11",)"
      R"("captureFailures":30,"captureFps":23.2,"captureMs":0.4,"captureSlotReplaced":44,)"
      R"("captureToEncoderPath":"","configuredJpegQuality":0,"connectedViewers":2,"copyMs":0.0009767441860465116,)"
      R"("cropExtractionMs":2.7,"damageProcessingMs":2.5,"dirtyAreaPct":12.5,"dirtyEncodeMs":1.5,)"
      R"("dirtyHeight":48,"dirtyPatchBytes":4096,"dirtyPatchCount":40,"dirtyWidth":64,"dirtyX":16,"dirtyY":32,)"
      R"("durationSamples":{"callbackToEncodedMs":5,"captureMs":3,"copyMs":43,"cropExtractionMs":28,)"
      R"("damageProcessingMs":26,"dirtyEncodeMs":40,"encodeMs":7,"frameBuildMs":21,"hashMs":15,"jpegEncodeMs":19,)"
      R"("resizeMs":17,"sendMs":9},"encodeFps":24.8,"encodeMs":0.8,"encoderBackend":"","frameBuildMs":2.2,)"
      R"("fullFrameBytes":0,"fullFrameCount":38,"fullFrameFallbackReason":"","h264Bitrate":0,"h264Fps":0,)"
      R"("h264KeyframeInterval":0,"hardwareAccelerated":"unknown","hashMs":1.6,"imageSocketSendAwaitAvgMs":1.2,)"
      R"("imageSocketSendSamples":11,"imageUpdateMode":"dirty","inputBackend":"xtest","inputBackendCalls":48,)"
      R"("inputDispatchSamples":23,"inputEventsReceived":48,"inputKeyboardAvgMs":0.7010188679245283,)"
      R"("inputKeyboardSamples":52,"inputMouseAvgMs":0.70102,"inputMouseSamples":49,)"
      R"("inputReceiveToDispatchReturnMs":2.4,"inputReceiveToInjectMs":2.4,"inputScrollAvgMs":0.7010178571428571,)"
      R"("inputScrollSamples":55,"jpegEncodeMs":2.0,"largeDamageThresholdPct":80.0,)"
      R"("metricSemanticsRevision":"176-1H-B1","nativeDirtyRectCount":5,"outputHeight":576,"outputWidth":1024,)"
      R"("replacedFrames":78,"reportIntervalMs":1250.0,"requestedHeight":720,"requestedQuality":70,)"
      R"("requestedWidth":1280,"resizeMs":1.8,"sendMs":1.0,"sentFps":25.6,"skippedUnchanged":33,"targetFps":30,)"
      R"("totalMs":1.4,"transport":"binary","type":"remote_perf","videoBytesPerSecond":4000000.0,)"
      R"("videoProducedBytesPerSecond":4000000.0,"viewerWatchGapFrames":34})");
  // Same interval, different rounding: copy_ms is 0.0 here because one decimal is kept, and the
  // audio rates 36.8 and 37.6 are cut to 36 and 37.
  EXPECT_EQ(
      report.log_line,
      R"([remote-perf] backend=x11 input_backend=xtest callback_count_interval=40 capture_count_interval=29 )"
      R"(writer_encode_samples_interval=31 writer_send_successes_interval=32 callback_failures=41 )"
      R"(capture_failures=30 capture_ms=0.4 copy_ms=0.0 encode_ms=0.8 hash_ms=1.6 resize_ms=1.8 )"
      R"(jpeg_encode_ms=2.0 frame_build_ms=2.2 callback_to_encoded_ms=0.6 base64_ms=0.0 send_ms=1.0 )"
      R"(callback_to_encoded_compat_ms=1.4 size_kb=135.6 video_produced_kbps=32000.0 skipped=33 )"
      R"(capture_slot_replaced=44 viewer_watch_gap=34 replaced_compat=78 viewers=2 input_backend_calls=48 )"
      R"(input_receive_to_dispatch_return_ms=2.400 audio_packets_interval=45 audio_payload_bytes_per_sec=36 )"
      R"(audio_application_wire_bytes_per_sec=37 stream_req_last_any_viewer=1280/720/q70 )"
      R"(stream_out_last_any_viewer=1024/576 target_fps=30 quality=70)");
}

// A report takes every interval counter: the next one shows what a record
// that never counted anything shows, beside the same last values.
TEST(RemotePerfReport, AReportLeavesEveryIntervalCounterAtZero) {
  RemotePerfMetrics m(true);
  auto stats = std::make_shared<media::CaptureBackendStats>();
  m.set_capture_backend("x11", stats);
  media::AudioTransportStats audio;
  record_everything(m, *stats, audio);
  (void)take_remote_perf_report(m, &audio, 1.0);
  // This second report is the one under test. Any counter that the first one failed to reset would
  // still carry its amount here.
  const auto after = take_remote_perf_report(m, &audio, 1.0);

  RemotePerfMetrics fresh(true);
  fresh.set_capture_backend("x11", std::make_shared<media::CaptureBackendStats>());
  media::AudioTransportStats no_audio;
  // The last values outlive a report, so the comparison object needs the same ones; without them
  // the dirty mode, the viewers and the sizes would differ.
  record_last_values(fresh);
  (void)take_remote_perf_report(fresh, &no_audio, 1.0);
  // The report before this one consumed the single patch that came with the last values, so here
  // all interval counters are 0. Both sides use an elapsed time of 1.0, which keeps the interval
  // length equal as well.
  const auto never = take_remote_perf_report(fresh, &no_audio, 1.0);
  EXPECT_EQ(after.json, never.json);
  EXPECT_EQ(after.log_line, never.log_line);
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
  // An upper bound and not an exact count, because earlier tests in the same process may have used
  // up some or all of the three traced reports.
  EXPECT_LE(traced, 3);
  // The five reports above already exceed the limit of three, so this one has no trace text
  // whatever ran before.
  EXPECT_TRUE(take_remote_perf_report(m, nullptr, 1.0).trace_pre_swap.empty());
}

}  // namespace
}  // namespace virelant::media
