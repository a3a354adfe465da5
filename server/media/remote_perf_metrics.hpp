#pragma once
// The agent's measurements of its own screen pipeline, sends, input and image
// updates, read once a second by the report loop. With reporting off every
// recorder is a single flag test. Interval counters are atomics that the
// report swaps back to zero; texts and the last-update record each have a
// mutex held only to copy or replace the value.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/media/capture_metrics.hpp"
#include "server/media/captured_frame.hpp"

namespace virelant::media {

// Counters of the input back-end calls, written by the instrumented input
// back end with atomic additions only while `enabled`.
struct InputBackendMetrics {
  struct Kind {
    std::atomic<std::uint64_t> latency_us_sum{0};
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> operations{0};
  };
  explicit InputBackendMetrics(bool on = false) : enabled(on) {}
  const bool enabled;
  std::atomic<std::uint64_t> calls{0};
  Kind mouse, keyboard, scroll;

  void set_backend_name(std::string name);
  // "pending" until the input back end has been created.
  std::string backend_name() const;

 private:
  mutable std::mutex name_mutex_;
  std::string name_ = "pending";
};

}  // namespace virelant::media

namespace virelant::media {

// Audio packets built, PCM payload bytes and application wire bytes; added to
// by the audio engine for every packet whatever the reporting switch, read
// and zeroed by the report.
struct AudioTransportStats {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> payload_bytes{0};
  std::atomic<std::uint64_t> wire_bytes{0};
};

}  // namespace virelant::media

namespace virelant::media {

using Counter = std::atomic<std::uint64_t>;

// Whole microseconds of a duration; negative durations count as zero.
std::uint64_t whole_micros(std::chrono::nanoseconds d);
// Milliseconds as a fraction.
double fractional_ms(std::chrono::nanoseconds d);

// A total in microseconds and its sample count.
struct DurationCounter {
  Counter total_us{0};
  Counter count{0};
  void add(std::chrono::nanoseconds d) {
    total_us.fetch_add(whole_micros(d), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
};

// The last image update recorded by any connection.
struct ImageUpdateRecent {
  std::string_view mode = "full";
  std::string_view fallback_reason = "initial";
  std::uint64_t damage_total = 0;
  std::uint64_t damage_rects = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double coverage_pct = 0.0;
  std::uint64_t patch_bytes = 0;
  std::uint64_t full_frame_bytes = 0;
  double patch_encode_ms = 0.0;
};

// One image update about to be sent.
struct ImageUpdateRecord {
  bool patch = false;
  std::uint8_t reason = 0;  // the planner's reason value
  media::DamageRect rect{};
  std::uint64_t damage_total = 0;
  std::uint64_t damage_rects = 0;
  double coverage = 0.0;
  std::uint64_t jpeg_bytes = 0;
  std::chrono::nanoseconds damage_processing{0};
  std::chrono::nanoseconds crop_extraction{0};
  std::chrono::nanoseconds jpeg_encode{0};
};

struct EncodeStages {
  std::chrono::nanoseconds resize{0};
  bool resized = false;
  std::chrono::nanoseconds jpeg_encode{0};
  std::chrono::nanoseconds frame_build{0};
};

class RemotePerfMetrics final : public media::CaptureMetrics {
 public:
  explicit RemotePerfMetrics(bool enabled);

  // --- recorders ---
  void record_capture(std::chrono::nanoseconds duration, bool succeeded) override;
  void record_hash(std::chrono::nanoseconds duration) override;
  void record_skipped_unchanged() override;
  void record_published_frame(std::chrono::nanoseconds encode, std::chrono::nanoseconds pipeline,
                              std::uint64_t bytes);
  void record_websocket_send(std::chrono::nanoseconds duration, bool succeeded);
  void record_image_socket_send(std::chrono::nanoseconds duration);
  void record_encode_stages(const EncodeStages& stages);
  void record_image_update(const ImageUpdateRecord& update);
  void record_watch_gap(std::uint64_t frames);
  void record_receive_to_dispatch(std::chrono::nanoseconds duration);
  void record_requested_prefs(std::uint32_t width, std::uint32_t height, std::uint8_t quality);
  void record_output_size(std::uint32_t width, std::uint32_t height);
  void viewer_connected();
  void viewer_disconnected();

  // Not gated by the switch.
  void set_capture_backend(std::string_view name, std::shared_ptr<media::CaptureBackendStats> stats) override;
  void set_input_backend();  // "none": no input back end could be created
  void set_stream_settings(std::uint32_t target_fps, std::uint8_t jpeg_quality);

  bool enabled() const override { return enabled_; }
  std::uint64_t instance_id() const { return instance_id_; }

  // --- what the report reads ---
  std::string capture_backend_name() const;
  std::string input_backend_name() const { return input->backend_name(); }
  std::shared_ptr<media::CaptureBackendStats> capture_backend_stats() const;
  ImageUpdateRecent image_update_recent() const;

  // The input back end's counters, shared with the instrumented back end.
  const std::shared_ptr<media::InputBackendMetrics> input;

  // Interval counters, swapped to zero by each report.
  DurationCounter capture;
  Counter capture_successes{0};
  Counter capture_failures{0};
  DurationCounter callback_to_encoded;
  DurationCounter encode;
  DurationCounter websocket_send;
  DurationCounter image_socket_send_await;
  DurationCounter compatibility_pipeline;
  Counter encoded_frames{0};
  Counter send_successes{0};
  Counter skipped_unchanged{0};
  Counter viewer_watch_gap_frames{0};
  Counter frame_bytes_total{0};
  Counter frame_bytes_count{0};
  DurationCounter hash;
  DurationCounter resize;
  Counter resized_frames{0};
  DurationCounter jpeg_encode;
  DurationCounter frame_build;
  DurationCounter receive_to_dispatch;
  Counter full_updates{0};
  Counter dirty_updates{0};
  DurationCounter damage_processing;
  DurationCounter crop_extraction;

  // Gauge and last values, never reset.
  Counter connected_viewers{0};
  std::atomic<std::uint32_t> requested_width{0};
  std::atomic<std::uint32_t> requested_height{0};
  std::atomic<std::uint32_t> requested_quality{0};
  std::atomic<std::uint32_t> output_width{0};
  std::atomic<std::uint32_t> output_height{0};
  std::atomic<std::uint32_t> target_fps{0};
  std::atomic<std::uint32_t> configured_jpeg_quality{0};

  // Codec texts and numbers; nothing in the agent changes them.
  std::string active_codec() const;
  std::string encoder_backend() const;
  std::string hardware_accelerated() const;
  std::string capture_to_encoder_path() const;
  Counter h264_bitrate{0};
  Counter h264_fps{0};
  Counter h264_keyframe_interval{0};

 private:
  bool trace_active() const { return trace_samples_.load(std::memory_order_relaxed) > 0; }
  std::string codec_text(const std::string& field) const;

  const std::uint64_t instance_id_;
  const bool enabled_;
  std::atomic<std::int32_t> trace_samples_;

  mutable std::mutex capture_name_mutex_;
  std::string capture_backend_name_ = "starting";
  mutable std::mutex stats_mutex_;
  std::shared_ptr<media::CaptureBackendStats> capture_stats_;
  mutable std::mutex recent_mutex_;
  ImageUpdateRecent recent_;
  mutable std::mutex codec_mutex_;
  std::string active_codec_ = "image";
  std::string encoder_backend_;
  std::string hardware_accelerated_ = "unknown";
  std::string capture_to_encoder_path_;
};

// Holds one connected Viewer in the gauge for as long as it lives.
class ViewerMetricsGuard {
 public:
  explicit ViewerMetricsGuard(std::shared_ptr<RemotePerfMetrics> metrics);
  ~ViewerMetricsGuard();
  ViewerMetricsGuard(const ViewerMetricsGuard&) = delete;
  ViewerMetricsGuard& operator=(const ViewerMetricsGuard&) = delete;

 private:
  std::shared_ptr<RemotePerfMetrics> metrics_;
  bool counted_ = false;
};

// How long one Viewer takes to acknowledge an image update. Owned by that
// Viewer's sender; not synchronised.
struct ImageAckTelemetry {
  std::optional<double> last_ms;
  std::optional<double> recent_ms;
  std::uint64_t samples = 0;
  std::uint64_t reset_requests_received = 0;
  std::uint64_t deliveries_canceled = 0;
  bool metrics_enabled = false;

  void record(std::optional<std::chrono::nanoseconds> duration);
};

}  // namespace virelant::media
