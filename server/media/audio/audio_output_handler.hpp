#pragma once
// The system-audio stream's output handler: one call per captured sample
// buffer assembles interleaved 32-bit float PCM, encodes it for the current
// wire codec (Opus, raw PCM or PCM JSON), counts it and publishes it on the
// audio broadcast. The capture epoch and the delivery gate are held for the
// whole buffer, so after either is closed nothing of the old stream is sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/system_audio/system_audio_capture.hpp"
#include "server/media/audio/audio_frame.hpp"
#include "server/media/audio/audio_types.hpp"
#include "server/media/audio/delivery_gate.hpp"
#include "shared/async/broadcast.hpp"

struct OpusEncoder;

namespace virelant::audio {

// One libopus encoder; created for a rate and channel count.
class OpusAudioEncoder {
 public:
  // Rates other than 8, 12, 16 and 24 kHz use 48 kHz; more than one channel
  // uses two. The bit rate is set when possible (a refusal is ignored).
  static std::expected<std::unique_ptr<OpusAudioEncoder>, std::string> create(std::uint32_t sample_rate,
                                                                              std::uint32_t channels,
                                                                              std::uint32_t bitrate);
  ~OpusAudioEncoder();
  OpusAudioEncoder(const OpusAudioEncoder&) = delete;
  OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

  // The encoded packet (at most 4000 bytes), or nothing on an encoding error.
  std::optional<std::vector<std::uint8_t>> encode(std::span<const float> samples, std::uint32_t frames);
  std::uint32_t sample_rate() const { return rate_; }
  std::uint32_t channels() const { return channels_; }

 private:
  OpusAudioEncoder(::OpusEncoder* enc, std::uint32_t rate, std::uint32_t channels)
      : enc_(enc), rate_(rate), channels_(channels) {}
  ::OpusEncoder* enc_;
  std::uint32_t rate_;
  std::uint32_t channels_;
};

// What the back end and its stream's handler share.
struct SckAudioShared {
  CaptureEpoch epoch;
  std::mutex encoder_mutex;
  std::unique_ptr<OpusAudioEncoder> encoder;
  std::atomic<std::uint64_t> buffers_observed{0};
  std::atomic<std::uint64_t> bytes_observed{0};
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;
  std::mutex permission_mutex;
  std::string permission = "unknown";
  std::mutex stats_mutex;
  std::shared_ptr<AudioTransportStats> transport_stats;
  std::atomic<std::uint64_t> packets_produced{0};
  std::atomic<std::uint64_t> bytes_produced{0};
  std::atomic<std::uint64_t> last_sequence{0};
  std::atomic<std::uint64_t> last_timestamp_ms{0};
  std::atomic<bool> running{false};
  std::atomic<AudioWireCodec> wire_codec{AudioWireCodec::Opus};

  void drop_encoder();
  void set_last_error(std::optional<std::string> error);
  std::optional<std::string> get_last_error();
  void set_permission(std::string permission);
  std::string get_permission();
};

// Interleaved PCM assembled from a buffer list.
struct AssembledPcm {
  std::vector<std::uint8_t> bytes;
  std::uint32_t channels = 0;
  std::uint32_t frames = 0;
  std::size_t buffers_kept = 0;
};

// One interleaved buffer as it is; several buffers as planes interleaved
// sample by sample. Buffers without data, without channels or smaller than
// one frame are skipped; nothing when no frame remains.
std::optional<AssembledPcm> assemble_pcm(std::span<const platform::system_audio::AudioBufferView> buffers);

// A binary audio frame's header fields are 16 bits wide: the most frames of
// `channels` channels that one frame carries.
std::uint32_t max_frames_per_audio_frame(std::uint32_t channels);

class AudioOutputHandler {
 public:
  AudioOutputHandler(std::shared_ptr<SckAudioShared> shared, std::shared_ptr<DeliveryGate> gate,
                     async::BroadcastSender<AudioMediaFrame> tx, std::uint64_t epoch,
                     std::uint32_t sample_rate, std::uint32_t bitrate);

  void operator()(platform::system_audio::OutputType type,
                  std::span<const platform::system_audio::AudioBufferView> buffers);

 private:
  // Publishes one packet and accounts for it.
  void publish(AudioMediaFrame frame, std::uint64_t sequence, std::uint64_t timestamp_ms,
               std::size_t payload_bytes);
  // Raw PCM frames, split where one would overflow the header's fields.
  void publish_pcm(const AssembledPcm& pcm, std::uint64_t sequence, std::uint64_t timestamp_ms);
  void publish_json(const AssembledPcm& pcm, std::uint64_t sequence, std::uint64_t timestamp_ms);
  void publish_opus(const AssembledPcm& pcm, std::uint64_t sequence, std::uint64_t timestamp_ms);
  std::uint64_t next_sequence() { return sequence_.fetch_add(1) + 1; }

  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<SckAudioShared> shared_;
  std::shared_ptr<DeliveryGate> gate_;
  std::atomic<std::uint64_t> sequence_{0};
  async::BroadcastSender<AudioMediaFrame> tx_;
  std::uint64_t epoch_;
  std::uint32_t sample_rate_;
  std::uint32_t bitrate_;
};

}  // namespace virelant::audio
