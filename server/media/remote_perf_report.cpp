#include "server/media/remote_perf_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/log/log.hpp"

namespace virelant::remote_perf {
namespace {

std::atomic<std::uint64_t> g_snapshots_printed{0};

std::uint64_t take(Counter& c) { return c.exchange(0, std::memory_order_relaxed); }
std::uint64_t take(std::atomic<std::uint64_t>* c) {
  return c ? c->exchange(0, std::memory_order_relaxed) : 0;
}
std::uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }

struct Taken {
  std::uint64_t total = 0;
  std::uint64_t count = 0;
};
Taken take(DurationCounter& d) { return {take(d.total_us), take(d.count)}; }

// Milliseconds from a microsecond total; 0 without samples.
double avg(Taken t) {
  return t.count == 0 ? 0.0 : static_cast<double>(t.total) / static_cast<double>(t.count) / 1000.0;
}

double per_second(std::uint64_t v, double a) { return static_cast<double>(v) / a; }

// Read before anything is taken, for the trace lines only.
struct TraceReads {
  std::uint64_t captured = 0;
  std::uint64_t encoded = 0;
  std::uint64_t sent = 0;
  std::uint64_t capture_samples = 0;
  std::uint64_t capture_total_us = 0;
  std::uint64_t hash_samples = 0;
  std::uint64_t jpeg_samples = 0;
  std::uint64_t skipped = 0;
};

TraceReads read_for_trace(const RemotePerfMetrics& m) {
  return {read(m.capture_successes), read(m.encoded_frames),   read(m.send_successes),
          read(m.capture.count),     read(m.capture.total_us), read(m.hash.count),
          read(m.jpeg_encode.count), read(m.skipped_unchanged)};
}

// One interval's counters, each taken (swapped to zero) or read once.
struct Interval {
  // Frames through capture, encode and send.
  std::uint64_t captured = 0, capture_failures = 0, encoded = 0, sent = 0, skipped = 0, watch_gap = 0;
  std::uint64_t frame_bytes = 0, frame_bytes_count = 0;
  Taken capture, callback_to_encoded, encode, ws_send, send_await, compat;
  // The back ends.
  std::uint64_t viewers = 0;
  std::string capture_backend, input_backend;
  std::uint64_t callbacks = 0, callback_failures = 0, slot_replaced = 0;
  Taken copy;
  // Encoder stages and stream settings.
  Taken hash, resize, jpeg, frame_build;
  std::uint64_t resized_frames = 0;
  std::uint32_t req_w = 0, req_h = 0, req_q = 0, out_w = 0, out_h = 0, target_fps = 0, configured_quality = 0;
  // Input.
  std::uint64_t input_calls = 0, mouse_samples = 0, keyboard_samples = 0, scroll_samples = 0;
  Taken mouse, keyboard, scroll, dispatch;
  // Image updates.
  ImageUpdateRecent recent;
  std::uint64_t full_updates = 0, dirty_updates = 0;
  Taken damage, crop;
  // Audio.
  std::uint64_t audio_packets = 0, audio_payload = 0, audio_wire = 0;
};

void take_frames(RemotePerfMetrics& m, Interval& t) {
  t.captured = take(m.capture_successes);
  t.capture_failures = take(m.capture_failures);
  t.encoded = take(m.encoded_frames);
  t.sent = take(m.send_successes);
  t.skipped = take(m.skipped_unchanged);
  t.watch_gap = take(m.viewer_watch_gap_frames);
  t.frame_bytes = take(m.frame_bytes_total);
  t.frame_bytes_count = take(m.frame_bytes_count);
  t.capture = take(m.capture);
  t.callback_to_encoded = take(m.callback_to_encoded);
  t.encode = take(m.encode);
  t.ws_send = take(m.websocket_send);
  t.send_await = take(m.image_socket_send_await);
  t.compat = take(m.compatibility_pipeline);
}

void take_backends(RemotePerfMetrics& m, Interval& t) {
  t.viewers = read(m.connected_viewers);
  t.capture_backend = m.capture_backend_name();
  t.input_backend = m.input_backend_name();
  if (auto stats = m.capture_backend_stats()) {
    t.callbacks = take(&stats->frames_delivered);
    t.callback_failures = take(&stats->callback_failures);
    t.copy.total = take(&stats->callback_micros_total);
    t.copy.count = take(&stats->callback_samples);
    t.slot_replaced = take(&stats->slot_replaced);
  }
}

void take_encoder_and_input(RemotePerfMetrics& m, Interval& t) {
  t.hash = take(m.hash);
  t.resized_frames = take(m.resized_frames);
  t.resize = take(m.resize);
  t.jpeg = take(m.jpeg_encode);
  t.frame_build = take(m.frame_build);
  t.req_w = m.requested_width.load(std::memory_order_relaxed);
  t.req_h = m.requested_height.load(std::memory_order_relaxed);
  t.req_q = m.requested_quality.load(std::memory_order_relaxed);
  t.out_w = m.output_width.load(std::memory_order_relaxed);
  t.out_h = m.output_height.load(std::memory_order_relaxed);
  t.target_fps = m.target_fps.load(std::memory_order_relaxed);
  t.configured_quality = m.configured_jpeg_quality.load(std::memory_order_relaxed);
  auto& in = *m.input;
  t.input_calls = take(in.calls);
  t.mouse_samples = take(in.mouse.samples);
  t.keyboard_samples = take(in.keyboard.samples);
  t.scroll_samples = take(in.scroll.samples);
  t.mouse = {take(in.mouse.latency_us_sum), take(in.mouse.operations)};
  t.keyboard = {take(in.keyboard.latency_us_sum), take(in.keyboard.operations)};
  t.scroll = {take(in.scroll.latency_us_sum), take(in.scroll.operations)};
  t.dispatch = take(m.receive_to_dispatch);
}

void take_image_updates_and_audio(RemotePerfMetrics& m, audio::types::AudioTransportStats* audio,
                                  Interval& t) {
  t.recent = m.image_update_recent();
  t.full_updates = take(m.full_updates);
  t.dirty_updates = take(m.dirty_updates);
  t.damage = take(m.damage_processing);
  t.crop = take(m.crop_extraction);
  if (audio != nullptr) {
    t.audio_packets = take(audio->packets);
    t.audio_payload = take(audio->payload_bytes);
    t.audio_wire = take(audio->wire_bytes);
  }
}

// The averages and rates of an interval; `a` is the rate divisor.
struct Figures {
  double capture_ms, copy_ms, encode_ms, callback_to_encoded_ms, send_ms, send_await_ms, compat_ms;
  double hash_ms, resize_ms, jpeg_ms, frame_build_ms, dispatch_ms, size_kb;
  double video_bps, audio_pps, audio_payload_bps, audio_wire_bps;
  std::uint64_t replaced;
  std::uint32_t report_quality;
};

Figures figures(const Interval& t, double a) {
  Figures f{};
  f.capture_ms = avg(t.capture);
  f.copy_ms = avg(t.copy);
  f.encode_ms = avg(t.encode);
  f.callback_to_encoded_ms = avg(t.callback_to_encoded);
  f.send_ms = avg(t.ws_send);
  f.send_await_ms = avg(t.send_await);
  f.compat_ms = avg(t.compat);
  f.hash_ms = avg(t.hash);
  f.resize_ms = t.resized_frames == 0 ? 0.0 : avg(t.resize);
  f.jpeg_ms = avg(t.jpeg);
  f.frame_build_ms = avg(t.frame_build);
  f.dispatch_ms = avg(t.dispatch);
  f.size_kb = t.frame_bytes_count == 0
                  ? 0.0
                  : static_cast<double>(t.frame_bytes) / static_cast<double>(t.frame_bytes_count) / 1024.0;
  f.video_bps = per_second(t.frame_bytes, a);
  f.audio_pps = per_second(t.audio_packets, a);
  f.audio_payload_bps = per_second(t.audio_payload, a);
  f.audio_wire_bps = per_second(t.audio_wire, a);
  f.replaced = t.slot_replaced + t.watch_gap;
  f.report_quality = t.configured_quality != 0 ? t.configured_quality : t.req_q;
  return f;
}

// The two trace lines, for the first three reports of the process.
void trace_lines(const RemotePerfMetrics& m, const TraceReads& pre, const Interval& t, const Figures& f,
                 RemotePerfReport& out) {
  if (g_snapshots_printed.fetch_add(1) >= 3) return;
  out.trace_pre_swap = fmt::format(
      "[perf-trace] SNAPSHOT pre_swap: instance={} ptr={} captured={} encoded={} sent={} capture_samples={} "
      "capture_total_us={} hash_samples={} jpeg_only_samples={} skipped={}",
      m.instance_id(), fmt::ptr(&m), pre.captured, pre.encoded, pre.sent, pre.capture_samples,
      pre.capture_total_us, pre.hash_samples, pre.jpeg_samples, pre.skipped);
  out.trace_post_swap = fmt::format(
      "[perf-trace] SNAPSHOT post_swap: captured={} encode_fps={} sent_fps={} capture_ms={:.1f} "
      "hash_ms={:.1f} "
      "jpeg_only_ms={:.1f} resize_ms={:.1f} cb_fps={} copy_ms={:.1f}",
      t.captured, t.encoded, t.sent, f.capture_ms, f.hash_ms, f.jpeg_ms, f.resize_ms, t.callbacks, f.copy_ms);
}

std::string log_line(const Interval& t, const Figures& f, double a) {
  return fmt::format(
      "[remote-perf] backend={} input_backend={} callback_count_interval={} capture_count_interval={} "
      "writer_encode_samples_interval={} writer_send_successes_interval={} callback_failures={} "
      "capture_failures={} "
      "capture_ms={:.1f} copy_ms={:.1f} encode_ms={:.1f} hash_ms={:.1f} resize_ms={:.1f} "
      "jpeg_encode_ms={:.1f} "
      "frame_build_ms={:.1f} callback_to_encoded_ms={:.1f} base64_ms=0.0 send_ms={:.1f} "
      "callback_to_encoded_compat_ms={:.1f} size_kb={:.1f} video_produced_kbps={:.1f} skipped={} "
      "capture_slot_replaced={} viewer_watch_gap={} replaced_compat={} viewers={} input_backend_calls={} "
      "input_receive_to_dispatch_return_ms={:.3f} audio_packets_interval={} audio_payload_bytes_per_sec={} "
      "audio_application_wire_bytes_per_sec={} stream_req_last_any_viewer={}/{}/q{} "
      "stream_out_last_any_viewer={}/{} target_fps={} quality={}",
      t.capture_backend, t.input_backend, t.callbacks, t.captured, t.encoded, t.sent, t.callback_failures,
      t.capture_failures, f.capture_ms, f.copy_ms, f.encode_ms, f.hash_ms, f.resize_ms, f.jpeg_ms,
      f.frame_build_ms, f.callback_to_encoded_ms, f.send_ms, f.compat_ms, f.size_kb,
      static_cast<double>(t.frame_bytes) * 8.0 / 1000.0 / a, t.skipped, t.slot_replaced, t.watch_gap,
      f.replaced, t.viewers, t.input_calls, f.dispatch_ms, t.audio_packets,
      static_cast<std::uint64_t>(f.audio_payload_bps), static_cast<std::uint64_t>(f.audio_wire_bps), t.req_w,
      t.req_h, t.req_q, t.out_w, t.out_h, t.target_fps, f.report_quality);
}

using nlohmann::json;

// The report message's members of frames, durations and stream settings.
void frame_members(const Interval& t, const Figures& f, double elapsed, double a, json& r) {
  r["type"] = "remote_perf";
  r["metricSemanticsRevision"] = "176-1H-B1";
  r["reportIntervalMs"] = elapsed * 1000.0;
  r["captureBackend"] = t.capture_backend;
  r["inputBackend"] = t.input_backend;
  r["transport"] = "binary";
  r["callbackFps"] = per_second(t.callbacks, a);
  r["captureFps"] = per_second(t.captured, a);
  r["encodeFps"] = per_second(t.encoded, a);
  r["sentFps"] = per_second(t.sent, a);
  r["callbackFailures"] = t.callback_failures;
  r["captureFailures"] = t.capture_failures;
  r["captureMs"] = f.capture_ms;
  r["copyMs"] = f.copy_ms;
  r["encodeMs"] = f.encode_ms;
  r["callbackToEncodedMs"] = f.callback_to_encoded_ms;
  r["base64Ms"] = 0.0;
  r["sendMs"] = f.send_ms;
  r["imageSocketSendAwaitAvgMs"] = f.send_await_ms;
  r["imageSocketSendSamples"] = t.send_await.count;
  r["totalMs"] = f.compat_ms;
  r["averageFrameSizeKb"] = f.size_kb;
  r["skippedUnchanged"] = t.skipped;
  r["replacedFrames"] = f.replaced;
  r["captureSlotReplaced"] = t.slot_replaced;
  r["viewerWatchGapFrames"] = t.watch_gap;
  r["connectedViewers"] = t.viewers;
  r["videoProducedBytesPerSecond"] = f.video_bps;
  r["videoBytesPerSecond"] = f.video_bps;
  r["hashMs"] = f.hash_ms;
  r["resizeMs"] = f.resize_ms;
  r["jpegEncodeMs"] = f.jpeg_ms;
  r["frameBuildMs"] = f.frame_build_ms;
  r["targetFps"] = t.target_fps;
  r["configuredJpegQuality"] = t.configured_quality;
  r["requestedWidth"] = t.req_w;
  r["requestedHeight"] = t.req_h;
  r["requestedQuality"] = t.req_q;
  r["outputWidth"] = t.out_w;
  r["outputHeight"] = t.out_h;
}

void input_members(const Interval& t, const Figures& f, json& r) {
  r["inputEventsReceived"] = t.input_calls;
  r["inputBackendCalls"] = t.input_calls;
  r["inputDispatchSamples"] = t.dispatch.count;
  r["inputMouseSamples"] = t.mouse_samples;
  r["inputKeyboardSamples"] = t.keyboard_samples;
  r["inputScrollSamples"] = t.scroll_samples;
  r["inputMouseAvgMs"] = avg(t.mouse);
  r["inputKeyboardAvgMs"] = avg(t.keyboard);
  r["inputScrollAvgMs"] = avg(t.scroll);
  r["inputReceiveToInjectMs"] = f.dispatch_ms;
  r["inputReceiveToDispatchReturnMs"] = f.dispatch_ms;
}

void image_update_members(const Interval& t, json& r) {
  const ImageUpdateRecent& recent = t.recent;
  r["imageUpdateMode"] = recent.mode;
  r["fullFrameFallbackReason"] = recent.fallback_reason;
  r["nativeDirtyRectCount"] = recent.damage_total;
  r["accumulatedDirtyRectCount"] = recent.damage_rects;
  r["dirtyX"] = recent.x;
  r["dirtyY"] = recent.y;
  r["dirtyWidth"] = recent.width;
  r["dirtyHeight"] = recent.height;
  r["dirtyAreaPct"] = recent.coverage_pct;
  r["dirtyPatchBytes"] = recent.patch_bytes;
  r["fullFrameBytes"] = recent.full_frame_bytes;
  r["dirtyEncodeMs"] = recent.patch_encode_ms;
  r["fullFrameCount"] = t.full_updates;
  r["dirtyPatchCount"] = t.dirty_updates;
  r["damageProcessingMs"] = avg(t.damage);
  r["cropExtractionMs"] = avg(t.crop);
  r["largeDamageThresholdPct"] = 80.0;
}

// Audio, then the codec texts, each read now under its lock.
void audio_and_codec_members(const RemotePerfMetrics& m, const Interval& t, const Figures& f, json& r) {
  r["audioStreamingActive"] = t.audio_packets > 0;
  r["audioRealCaptureActive"] = f.audio_payload_bps > 0.0;
  r["audioPayloadPresent"] = t.audio_payload > 0;
  r["audioPacketsPerSec"] = f.audio_pps;
  r["audioPayloadBytesPerSec"] = f.audio_payload_bps;
  r["audioPcmBytesPerSec"] = f.audio_payload_bps;
  r["audioWireBytesPerSec"] = f.audio_wire_bps;
  r["audioJsonBytesPerSec"] = f.audio_wire_bps;
  r["activeCodec"] = m.active_codec();
  r["encoderBackend"] = m.encoder_backend();
  r["hardwareAccelerated"] = m.hardware_accelerated();
  r["captureToEncoderPath"] = m.capture_to_encoder_path();
  r["h264Bitrate"] = read(m.h264_bitrate);
  r["h264Fps"] = read(m.h264_fps);
  r["h264KeyframeInterval"] = read(m.h264_keyframe_interval);
}

// How many samples each average stands on.
json duration_samples(const Interval& t) {
  return json{
      {"captureMs", t.capture.count},
      {"copyMs", t.copy.count},
      {"hashMs", t.hash.count},
      {"resizeMs", t.resize.count},
      {"jpegEncodeMs", t.jpeg.count},
      {"frameBuildMs", t.frame_build.count},
      {"encodeMs", t.encode.count},
      {"sendMs", t.ws_send.count},
      {"callbackToEncodedMs", t.callback_to_encoded.count},
      {"damageProcessingMs", t.damage.count},
      {"cropExtractionMs", t.crop.count},
      {"dirtyEncodeMs", t.recent.mode == "dirty" ? t.dirty_updates : 0},
  };
}

}  // namespace

RemotePerfReport take_remote_perf_report(RemotePerfMetrics& m, audio::types::AudioTransportStats* audio,
                                         double elapsed) {
  RemotePerfReport out;
  const double a = std::max(elapsed, 0.001);

  const TraceReads pre = read_for_trace(m);
  Interval t;
  take_frames(m, t);
  take_backends(m, t);
  take_encoder_and_input(m, t);
  take_image_updates_and_audio(m, audio, t);
  const Figures f = figures(t, a);

  trace_lines(m, pre, t, f, out);
  out.log_line = log_line(t, f, a);

  json r = json::object();
  frame_members(t, f, elapsed, a, r);
  input_members(t, f, r);
  image_update_members(t, r);
  audio_and_codec_members(m, t, f, r);
  r["durationSamples"] = duration_samples(t);
  out.json = r.dump();
  return out;
}

boost::asio::awaitable<void> remote_perf_log_loop(std::shared_ptr<RemotePerfMetrics> metrics,
                                                  async::BroadcastSender<std::string> events,
                                                  std::shared_ptr<audio::types::AudioTransportStats> audio) {
  using Clock = std::chrono::steady_clock;
  logging::log_warn(fmt::format("[perf-trace] remote_perf_log_loop STARTED: instance_id={} enabled={} ptr={}",
                                metrics->instance_id(), metrics->enabled() ? "true" : "false",
                                fmt::ptr(metrics.get())));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Missed ticks are delivered at once: the next deadline is always one
  // period after the previous deadline, not after now.
  auto deadline = Clock::now();
  auto previous = Clock::now();
  for (;;) {
    deadline += std::chrono::seconds(1);
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - previous).count();
    previous = now;
    auto report = take_remote_perf_report(*metrics, audio.get(), elapsed);
    if (!report.trace_pre_swap.empty()) {
      logging::log_warn(report.trace_pre_swap);
      logging::log_warn(report.trace_post_swap);
    }
    logging::log_info(report.log_line);
    // Nobody subscribed: the report is dropped, the log line stays.
    (void)events.send(std::move(report.json));
  }
}

}  // namespace virelant::remote_perf
