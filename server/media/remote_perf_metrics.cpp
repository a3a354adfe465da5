/*
 * Adds up durations, sizes and outcomes of the capture, encode and send steps in relaxed atomics,
 * so recorders on different threads do not wait for each other; values that do not fit one atomic
 * are copied under a mutex. The pipeline recorders return at once when reporting is off, while
 * back-end names and stream settings are stored regardless. The first three captures also open a
 * short trace window: record_capture counts it down and some other recorders only look at it.
 * Viewers are counted through a guard object, and acknowledgement times are averaged in plain
 * fields.
 */
#include "server/media/remote_perf_metrics.hpp"

#include <fmt/format.h>

#include <limits>

#include "shared/log/log.hpp"

namespace virelant::media {

void InputBackendMetrics::set_backend_name(std::string name) {
  std::lock_guard lock(name_mutex_);
  name_ = std::move(name);
}

std::string InputBackendMetrics::backend_name() const {
  std::lock_guard lock(name_mutex_);
  return name_;
}

}  // namespace virelant::media

namespace virelant::media {
namespace {

// Hands out 0, 1, 2 and so on, which tells several metrics objects apart in the trace lines.
std::atomic<std::uint64_t> g_next_instance{0};

// The views point at string literals, so ImageUpdateRecent can store them without owning text. The
// numbers must stay in step with the planner's reason values; an unknown one gives an empty text.
std::string_view reason_text(std::uint8_t reason) {
  switch (reason) {
    case 0:
      return "initial";
    case 1:
      return "geometry_change";
    case 2:
      return "monitor_change";
    case 3:
      return "continuity_lost";
    case 4:
      return "missing_damage";
    case 5:
      return "large_damage";
    case 6:
      return "decode_recovery";
    default:
      return "";
  }
}

constexpr std::string_view flag(bool v) { return v ? "true" : "false"; }

void trace(const std::string& line) { logging::log_warn(line); }

}  // namespace

std::uint64_t whole_micros(std::chrono::nanoseconds d) {
  // Checked before the cast, because a negative count would become a huge unsigned number. The
  // division cuts off: 1999 ns gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1000u;
}

// Unlike whole_micros this keeps the fraction and the sign: 1,500,000 ns gives 1.5.
double fractional_ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

RemotePerfMetrics::RemotePerfMetrics(bool enabled)
    : input(std::make_shared<media::InputBackendMetrics>(enabled)),
      instance_id_(g_next_instance.fetch_add(1)),
      enabled_(enabled),
      trace_samples_(enabled ? 3 : 0) {}

void RemotePerfMetrics::record_capture(std::chrono::nanoseconds duration, bool succeeded) {
  if (!enabled_) return;
  // fetch_sub returns the value before the subtraction, so 3, 2 and 1 are traced and the fourth
  // call sees 0. This is the only place that uses up the window; after the third capture
  // trace_active() is already false for the other recorders.
  if (trace_samples_.fetch_sub(1, std::memory_order_relaxed) > 0) {
    trace(fmt::format(
        "[perf-trace] instance={} record_capture: duration_us={} succeeded={} enabled={} samples_after={}",
        instance_id_, whole_micros(duration), flag(succeeded), flag(enabled_),
        capture.count.load(std::memory_order_relaxed) + 1));
  } else {
    // Keep the counter from running down to the wrap-around.
    trace_samples_.store(0, std::memory_order_relaxed);
  }
  // Failed captures add their duration too, so an average from this counter covers both outcomes.
  capture.add(duration);
  (succeeded ? capture_successes : capture_failures).fetch_add(1, std::memory_order_relaxed);
}

void RemotePerfMetrics::record_hash(std::chrono::nanoseconds duration) {
  if (!enabled_) return;
  if (trace_active()) {
    trace(fmt::format("[perf-trace] instance={} record_hash: duration_us={} enabled={}", instance_id_,
                      whole_micros(duration), flag(enabled_)));
  }
  hash.add(duration);
}

void RemotePerfMetrics::record_skipped_unchanged() {
  if (!enabled_) return;
  skipped_unchanged.fetch_add(1, std::memory_order_relaxed);
}

void RemotePerfMetrics::record_published_frame(std::chrono::nanoseconds encode_duration,
                                               std::chrono::nanoseconds pipeline, std::uint64_t bytes) {
  if (!enabled_) return;
  if (trace_active()) {
    trace(fmt::format(
        "[perf-trace] instance={} record_published_frame: encode_us={} pipeline_us={} bytes={} enabled={}",
        instance_id_, whole_micros(encode_duration), whole_micros(pipeline), bytes, flag(enabled_)));
  }
  // The counters change one after another, so a reader in between can see a frame in one and not
  // yet in the next. The pipeline time goes into two counters with the same value.
  encoded_frames.fetch_add(1, std::memory_order_relaxed);
  encode.add(encode_duration);
  callback_to_encoded.add(pipeline);
  compatibility_pipeline.add(pipeline);
  frame_bytes_total.fetch_add(bytes, std::memory_order_relaxed);
  frame_bytes_count.fetch_add(1, std::memory_order_relaxed);
}

void RemotePerfMetrics::record_websocket_send(std::chrono::nanoseconds duration, bool succeeded) {
  if (!enabled_) return;
  if (trace_active()) {
    trace(fmt::format("[perf-trace] instance={} record_websocket_send: send_us={} succeeded={} enabled={}",
                      instance_id_, whole_micros(duration), flag(succeeded), flag(enabled_)));
  }
  // Failed sends are timed as well and have no counter of their own; their number is the sample
  // count minus send_successes.
  websocket_send.add(duration);
  if (succeeded) send_successes.fetch_add(1, std::memory_order_relaxed);
}

void RemotePerfMetrics::record_image_socket_send(std::chrono::nanoseconds duration) {
  if (!enabled_) return;
  image_socket_send_await.add(duration);
}

void RemotePerfMetrics::record_encode_stages(const EncodeStages& stages) {
  if (!enabled_) return;
  // Frames that kept their size add no sample, so they do not pull the average resize time towards
  // zero.
  if (stages.resized) {
    resized_frames.fetch_add(1, std::memory_order_relaxed);
    resize.add(stages.resize);
  }
  jpeg_encode.add(stages.jpeg_encode);
  frame_build.add(stages.frame_build);
}

void RemotePerfMetrics::record_image_update(const ImageUpdateRecord& update) {
  if (!enabled_) return;
  (update.patch ? dirty_updates : full_updates).fetch_add(1, std::memory_order_relaxed);
  damage_processing.add(update.damage_processing);
  crop_extraction.add(update.crop_extraction);
  // A patch fills patch_bytes and patch_encode_ms and leaves full_frame_bytes at 0 and the reason
  // empty; a full frame does the reverse. The record is completed before the lock is taken, so
  // readers get one whole update, and the last writer wins.
  ImageUpdateRecent recent;
  recent.mode = update.patch ? "dirty" : "full";
  recent.fallback_reason = update.patch ? std::string_view() : reason_text(update.reason);
  recent.damage_total = update.damage_total;
  recent.damage_rects = update.damage_rects;
  recent.x = update.rect.x;
  recent.y = update.rect.y;
  recent.width = update.rect.width;
  recent.height = update.rect.height;
  recent.coverage_pct = update.coverage;
  recent.patch_bytes = update.patch ? update.jpeg_bytes : 0;
  recent.full_frame_bytes = update.patch ? 0 : update.jpeg_bytes;
  recent.patch_encode_ms = update.patch ? fractional_ms(update.jpeg_encode) : 0.0;
  std::lock_guard lock(recent_mutex_);
  recent_ = recent;
}

void RemotePerfMetrics::record_watch_gap(std::uint64_t frames) {
  if (!enabled_ || frames == 0) return;
  viewer_watch_gap_frames.fetch_add(frames, std::memory_order_relaxed);
}

void RemotePerfMetrics::record_receive_to_dispatch(std::chrono::nanoseconds duration) {
  if (!enabled_) return;
  receive_to_dispatch.add(duration);
}

void RemotePerfMetrics::record_requested_prefs(std::uint32_t width, std::uint32_t height,
                                               std::uint8_t quality) {
  if (!enabled_) return;
  // Three separate stores: a reader can briefly see the new width with the old height.
  requested_width.store(width, std::memory_order_relaxed);
  requested_height.store(height, std::memory_order_relaxed);
  requested_quality.store(quality, std::memory_order_relaxed);
}

void RemotePerfMetrics::record_output_size(std::uint32_t width, std::uint32_t height) {
  if (!enabled_) return;
  output_width.store(width, std::memory_order_relaxed);
  output_height.store(height, std::memory_order_relaxed);
}

void RemotePerfMetrics::viewer_connected() { connected_viewers.fetch_add(1, std::memory_order_relaxed); }

void RemotePerfMetrics::viewer_disconnected() {
  // Stops at zero, where a plain subtraction would wrap to the largest 64-bit value. A failed
  // exchange reloads current, so the zero test is repeated with the fresh value.
  auto current = connected_viewers.load(std::memory_order_relaxed);
  while (current > 0 &&
         !connected_viewers.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

void RemotePerfMetrics::set_capture_backend(std::string_view name,
                                            std::shared_ptr<media::CaptureBackendStats> stats) {
  {
    // The inner block releases the name lock before the stats lock is taken, so the two are never
    // held together. A reader may therefore see the new name with the old stats.
    std::lock_guard lock(capture_name_mutex_);
    capture_backend_name_ = std::string(name);
  }
  std::lock_guard lock(stats_mutex_);
  capture_stats_ = std::move(stats);
}

void RemotePerfMetrics::set_input_backend() { input->set_backend_name("none"); }

void RemotePerfMetrics::set_stream_settings(std::uint32_t fps, std::uint8_t jpeg_quality) {
  target_fps.store(fps, std::memory_order_relaxed);
  configured_jpeg_quality.store(jpeg_quality, std::memory_order_relaxed);
}

std::string RemotePerfMetrics::capture_backend_name() const {
  std::lock_guard lock(capture_name_mutex_);
  return capture_backend_name_;
}

// Returns a shared pointer, so the counters stay alive for the caller even if another back end is
// set meanwhile. It is null until one has been set.
std::shared_ptr<media::CaptureBackendStats> RemotePerfMetrics::capture_backend_stats() const {
  std::lock_guard lock(stats_mutex_);
  return capture_stats_;
}

ImageUpdateRecent RemotePerfMetrics::image_update_recent() const {
  std::lock_guard lock(recent_mutex_);
  return recent_;
}

// Callers pass a reference to a member without reading it; the text is copied here, while the lock
// is held.
std::string RemotePerfMetrics::codec_text(const std::string& field) const {
  std::lock_guard lock(codec_mutex_);
  return field;
}
std::string RemotePerfMetrics::active_codec() const { return codec_text(active_codec_); }
std::string RemotePerfMetrics::encoder_backend() const { return codec_text(encoder_backend_); }
std::string RemotePerfMetrics::hardware_accelerated() const { return codec_text(hardware_accelerated_); }
std::string RemotePerfMetrics::capture_to_encoder_path() const {
  return codec_text(capture_to_encoder_path_);
}

ViewerMetricsGuard::ViewerMetricsGuard(std::shared_ptr<RemotePerfMetrics> metrics)
    : metrics_(std::move(metrics)) {
  if (metrics_ && metrics_->enabled()) {
    metrics_->viewer_connected();
    // Remembers that this guard raised the gauge, so the destructor lowers it exactly then. It
    // also implies that metrics_ is not null.
    counted_ = true;
  }
}

ViewerMetricsGuard::~ViewerMetricsGuard() {
  if (counted_) metrics_->viewer_disconnected();
}

// Without a duration nothing changes, not even the sample count.
void ImageAckTelemetry::record(std::optional<std::chrono::nanoseconds> duration) {
  if (!duration) return;
  const double ms = fractional_ms(*duration);
  last_ms = ms;
  // The first sample sets the average; later ones count for a quarter. After 100 ms, a sample of
  // 200 ms gives 0.25 * 200 + 0.75 * 100 = 125 ms.
  recent_ms = recent_ms ? 0.25 * ms + 0.75 * *recent_ms : ms;
  // Stays at the maximum instead of wrapping to zero.
  if (samples != std::numeric_limits<std::uint64_t>::max()) ++samples;
}

}  // namespace virelant::media
