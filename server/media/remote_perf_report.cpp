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
std::uint64_t take(std::atomic<std::uint64_t>* c) { return c ? c->exchange(0, std::memory_order_relaxed) : 0; }
std::uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }

struct Taken {
  std::uint64_t total = 0;
  std::uint64_t count = 0;
};
Taken take(DurationCounter& d) { return {take(d.total_us), take(d.count)}; }

// Milliseconds from a microsecond total; 0 without samples.
double avg(Taken t) { return t.count == 0 ? 0.0 : static_cast<double>(t.total) / static_cast<double>(t.count) / 1000.0; }

double per_second(std::uint64_t v, double a) { return static_cast<double>(v) / a; }

}  // namespace

RemotePerfReport take_remote_perf_report(RemotePerfMetrics& m, audio::types::AudioTransportStats* audio,
                                         double elapsed) {
  RemotePerfReport out;
  const double a = std::max(elapsed, 0.001);

  // Read for the trace lines only.
  const auto pre_captured = read(m.capture_successes);
  const auto pre_encoded = read(m.encoded_frames);
  const auto pre_sent = read(m.send_successes);
  const auto pre_capture_samples = read(m.capture.count);
  const auto pre_capture_total = read(m.capture.total_us);
  const auto pre_hash = read(m.hash.count);
  const auto pre_jpeg = read(m.jpeg_encode.count);
  const auto pre_skipped = read(m.skipped_unchanged);

  const auto captured = take(m.capture_successes);
  const auto capture_failures = take(m.capture_failures);
  const auto encoded = take(m.encoded_frames);
  const auto sent = take(m.send_successes);
  const auto skipped = take(m.skipped_unchanged);
  const auto watch_gap = take(m.viewer_watch_gap_frames);
  const auto frame_bytes = take(m.frame_bytes_total);
  const auto frame_bytes_count = take(m.frame_bytes_count);
  const auto capture = take(m.capture);
  const auto callback_to_encoded = take(m.callback_to_encoded);
  const auto encode = take(m.encode);
  const auto ws_send = take(m.websocket_send);
  const auto send_await = take(m.image_socket_send_await);
  const auto compat = take(m.compatibility_pipeline);

  const auto viewers = read(m.connected_viewers);
  const std::string capture_backend = m.capture_backend_name();
  const std::string input_backend = m.input_backend_name();
  std::uint64_t callbacks = 0, callback_failures = 0, slot_replaced = 0;
  Taken copy;
  if (auto stats = m.capture_backend_stats()) {
    callbacks = take(&stats->frames_delivered);
    callback_failures = take(&stats->callback_failures);
    copy.total = take(&stats->callback_micros_total);
    copy.count = take(&stats->callback_samples);
    slot_replaced = take(&stats->slot_replaced);
  }

  const auto hash = take(m.hash);
  const auto resized_frames = take(m.resized_frames);
  const auto resize = take(m.resize);
  const auto jpeg = take(m.jpeg_encode);
  const auto frame_build = take(m.frame_build);
  const auto req_w = m.requested_width.load(std::memory_order_relaxed);
  const auto req_h = m.requested_height.load(std::memory_order_relaxed);
  const auto req_q = m.requested_quality.load(std::memory_order_relaxed);
  const auto out_w = m.output_width.load(std::memory_order_relaxed);
  const auto out_h = m.output_height.load(std::memory_order_relaxed);
  const auto target_fps = m.target_fps.load(std::memory_order_relaxed);
  const auto configured_quality = m.configured_jpeg_quality.load(std::memory_order_relaxed);
  auto& in = *m.input;
  const auto input_calls = take(in.calls);
  const auto mouse_samples = take(in.mouse.samples);
  const auto keyboard_samples = take(in.keyboard.samples);
  const auto scroll_samples = take(in.scroll.samples);
  const Taken mouse{take(in.mouse.latency_us_sum), take(in.mouse.operations)};
  const Taken keyboard{take(in.keyboard.latency_us_sum), take(in.keyboard.operations)};
  const Taken scroll{take(in.scroll.latency_us_sum), take(in.scroll.operations)};
  const auto dispatch = take(m.receive_to_dispatch);

  const ImageUpdateRecent recent = m.image_update_recent();
  const auto full_updates = take(m.full_updates);
  const auto dirty_updates = take(m.dirty_updates);
  const auto damage = take(m.damage_processing);
  const auto crop = take(m.crop_extraction);

  std::uint64_t audio_packets = 0, audio_payload = 0, audio_wire = 0;
  if (audio != nullptr) {
    audio_packets = take(audio->packets);
    audio_payload = take(audio->payload_bytes);
    audio_wire = take(audio->wire_bytes);
  }

  const double capture_ms = avg(capture);
  const double copy_ms = avg(copy);
  const double encode_ms = avg(encode);
  const double callback_to_encoded_ms = avg(callback_to_encoded);
  const double send_ms = avg(ws_send);
  const double send_await_ms = avg(send_await);
  const double compat_ms = avg(compat);
  const double hash_ms = avg(hash);
  const double resize_ms = resized_frames == 0 ? 0.0 : avg(resize);
  const double jpeg_ms = avg(jpeg);
  const double frame_build_ms = avg(frame_build);
  const double dispatch_ms = avg(dispatch);
  const double size_kb =
      frame_bytes_count == 0 ? 0.0 : static_cast<double>(frame_bytes) / static_cast<double>(frame_bytes_count) / 1024.0;
  const double video_bps = per_second(frame_bytes, a);
  const double audio_pps = per_second(audio_packets, a);
  const double audio_payload_bps = per_second(audio_payload, a);
  const double audio_wire_bps = per_second(audio_wire, a);
  const std::uint64_t replaced = slot_replaced + watch_gap;
  const std::uint32_t report_quality = configured_quality != 0 ? configured_quality : req_q;

  if (g_snapshots_printed.fetch_add(1) < 3) {
    out.trace_pre_swap = fmt::format(
        "[perf-trace] SNAPSHOT pre_swap: instance={} ptr={} captured={} encoded={} sent={} capture_samples={} "
        "capture_total_us={} hash_samples={} jpeg_only_samples={} skipped={}",
        m.instance_id(), fmt::ptr(&m), pre_captured, pre_encoded, pre_sent, pre_capture_samples, pre_capture_total,
        pre_hash, pre_jpeg, pre_skipped);
    out.trace_post_swap = fmt::format(
        "[perf-trace] SNAPSHOT post_swap: captured={} encode_fps={} sent_fps={} capture_ms={:.1f} hash_ms={:.1f} "
        "jpeg_only_ms={:.1f} resize_ms={:.1f} cb_fps={} copy_ms={:.1f}",
        captured, encoded, sent, capture_ms, hash_ms, jpeg_ms, resize_ms, callbacks, copy_ms);
  }

  out.log_line = fmt::format(
      "[remote-perf] backend={} input_backend={} callback_count_interval={} capture_count_interval={} "
      "writer_encode_samples_interval={} writer_send_successes_interval={} callback_failures={} capture_failures={} "
      "capture_ms={:.1f} copy_ms={:.1f} encode_ms={:.1f} hash_ms={:.1f} resize_ms={:.1f} jpeg_encode_ms={:.1f} "
      "frame_build_ms={:.1f} callback_to_encoded_ms={:.1f} base64_ms=0.0 send_ms={:.1f} "
      "callback_to_encoded_compat_ms={:.1f} size_kb={:.1f} video_produced_kbps={:.1f} skipped={} "
      "capture_slot_replaced={} viewer_watch_gap={} replaced_compat={} viewers={} input_backend_calls={} "
      "input_receive_to_dispatch_return_ms={:.3f} audio_packets_interval={} audio_payload_bytes_per_sec={} "
      "audio_application_wire_bytes_per_sec={} stream_req_last_any_viewer={}/{}/q{} "
      "stream_out_last_any_viewer={}/{} target_fps={} quality={}",
      capture_backend, input_backend, callbacks, captured, encoded, sent, callback_failures, capture_failures,
      capture_ms, copy_ms, encode_ms, hash_ms, resize_ms, jpeg_ms, frame_build_ms, callback_to_encoded_ms, send_ms,
      compat_ms, size_kb, static_cast<double>(frame_bytes) * 8.0 / 1000.0 / a, skipped, slot_replaced, watch_gap,
      replaced, viewers, input_calls, dispatch_ms, audio_packets, static_cast<std::uint64_t>(audio_payload_bps),
      static_cast<std::uint64_t>(audio_wire_bps), req_w, req_h, req_q, out_w, out_h, target_fps, report_quality);

  using nlohmann::json;
  json r = json::object();
  r["type"] = "remote_perf";
  r["metricSemanticsRevision"] = "176-1H-B1";
  r["reportIntervalMs"] = elapsed * 1000.0;
  r["captureBackend"] = capture_backend;
  r["inputBackend"] = input_backend;
  r["transport"] = "binary";
  r["callbackFps"] = per_second(callbacks, a);
  r["captureFps"] = per_second(captured, a);
  r["encodeFps"] = per_second(encoded, a);
  r["sentFps"] = per_second(sent, a);
  r["callbackFailures"] = callback_failures;
  r["captureFailures"] = capture_failures;
  r["captureMs"] = capture_ms;
  r["copyMs"] = copy_ms;
  r["encodeMs"] = encode_ms;
  r["callbackToEncodedMs"] = callback_to_encoded_ms;
  r["base64Ms"] = 0.0;
  r["sendMs"] = send_ms;
  r["imageSocketSendAwaitAvgMs"] = send_await_ms;
  r["imageSocketSendSamples"] = send_await.count;
  r["totalMs"] = compat_ms;
  r["averageFrameSizeKb"] = size_kb;
  r["skippedUnchanged"] = skipped;
  r["replacedFrames"] = replaced;
  r["captureSlotReplaced"] = slot_replaced;
  r["viewerWatchGapFrames"] = watch_gap;
  r["connectedViewers"] = viewers;
  r["videoProducedBytesPerSecond"] = video_bps;
  r["videoBytesPerSecond"] = video_bps;
  r["hashMs"] = hash_ms;
  r["resizeMs"] = resize_ms;
  r["jpegEncodeMs"] = jpeg_ms;
  r["frameBuildMs"] = frame_build_ms;
  r["targetFps"] = target_fps;
  r["configuredJpegQuality"] = configured_quality;
  r["requestedWidth"] = req_w;
  r["requestedHeight"] = req_h;
  r["requestedQuality"] = req_q;
  r["outputWidth"] = out_w;
  r["outputHeight"] = out_h;
  r["inputEventsReceived"] = input_calls;
  r["inputBackendCalls"] = input_calls;
  r["inputDispatchSamples"] = dispatch.count;
  r["inputMouseSamples"] = mouse_samples;
  r["inputKeyboardSamples"] = keyboard_samples;
  r["inputScrollSamples"] = scroll_samples;
  r["inputMouseAvgMs"] = avg(mouse);
  r["inputKeyboardAvgMs"] = avg(keyboard);
  r["inputScrollAvgMs"] = avg(scroll);
  r["inputReceiveToInjectMs"] = dispatch_ms;
  r["inputReceiveToDispatchReturnMs"] = dispatch_ms;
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
  r["fullFrameCount"] = full_updates;
  r["dirtyPatchCount"] = dirty_updates;
  r["damageProcessingMs"] = avg(damage);
  r["cropExtractionMs"] = avg(crop);
  r["largeDamageThresholdPct"] = 80.0;
  r["audioStreamingActive"] = audio_packets > 0;
  r["audioRealCaptureActive"] = audio_payload_bps > 0.0;
  r["audioPayloadPresent"] = audio_payload > 0;
  r["audioPacketsPerSec"] = audio_pps;
  r["audioPayloadBytesPerSec"] = audio_payload_bps;
  r["audioPcmBytesPerSec"] = audio_payload_bps;
  r["audioWireBytesPerSec"] = audio_wire_bps;
  r["audioJsonBytesPerSec"] = audio_wire_bps;
  r["activeCodec"] = m.active_codec();
  r["encoderBackend"] = m.encoder_backend();
  r["hardwareAccelerated"] = m.hardware_accelerated();
  r["captureToEncoderPath"] = m.capture_to_encoder_path();
  r["h264Bitrate"] = read(m.h264_bitrate);
  r["h264Fps"] = read(m.h264_fps);
  r["h264KeyframeInterval"] = read(m.h264_keyframe_interval);
  r["durationSamples"] = json{
      {"captureMs", capture.count},
      {"copyMs", copy.count},
      {"hashMs", hash.count},
      {"resizeMs", resize.count},
      {"jpegEncodeMs", jpeg.count},
      {"frameBuildMs", frame_build.count},
      {"encodeMs", encode.count},
      {"sendMs", ws_send.count},
      {"callbackToEncodedMs", callback_to_encoded.count},
      {"damageProcessingMs", damage.count},
      {"cropExtractionMs", crop.count},
      {"dirtyEncodeMs", recent.mode == "dirty" ? dirty_updates : 0},
  };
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
