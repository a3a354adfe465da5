#pragma once
// The audio vocabulary shared by the engine, its back ends, the lifecycle,
// the packet loop and the audio routes.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/media/remote_perf_metrics.hpp"

namespace virelant::audio {

// Built once at start-up; only `backend` ever differs from the defaults.
struct AudioConfig {
  std::string backend = "noop";
  std::string wire_format = "pcm_f32";  // the no-op back end's sample format
  std::uint32_t sample_rate = 48000;
  std::uint32_t bitrate = 128000;
  std::uint16_t channels = 2;
  bool enabled = false;
};

enum class AudioWireCodec : std::uint8_t { PcmJson = 0, Opus = 1, PcmF32 = 2 };

std::string_view wire_codec_text(AudioWireCodec codec);

struct AudioBackendState {
  enum class Kind { Stopped, Running, Error } kind = Kind::Stopped;
  std::string error;  // Error only
};

struct AudioStatus {
  std::string state = "stopped";
  std::string backend;
  std::string message;
  std::string wire_codec;
  std::optional<std::string> permission_hint;
  std::optional<std::string> last_error;
  std::optional<std::string> sample_format;
  std::optional<std::string> internal_audio_unavailable_reason;
  std::optional<std::uint32_t> sample_rate;
  std::uint64_t buffers_observed = 0;
  std::uint64_t bytes_observed = 0;
  std::uint64_t packets_produced = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_dropped = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t last_packet_timestamp_ms = 0;
  std::optional<std::uint16_t> channels;
  bool enabled = false;
  bool capture_available = false;
  bool capture_active = false;
  bool internal_audio_enabled = false;
};

// Counters every producer adds to; read and zeroed by the performance report.
using AudioTransportStats = media::AudioTransportStats;

inline constexpr std::string_view kInternalAudioDisabled = "Internal Audio is not enabled in this build.";

// The optional body of POST /api/audio/start.
struct AudioStartRequest {
  std::vector<std::string> codecs;

  // {"codecs":[...]} (other keys ignored, a missing key is an empty list), or
  // an array whose only element is that list.
  static std::expected<AudioStartRequest, std::string> from_json(const nlohmann::json& j);
};

// The first entry naming a wire codec exactly; Opus when none does.
AudioWireCodec choose_wire_codec(const std::vector<std::string>& codecs);

struct Capabilities {
  bool internal_audio = true;

  // VIRELANT_FEATURE_INTERNAL_AUDIO: off only for exactly "false", "no" or "0".
  static Capabilities from_env();
  static Capabilities from_value(const char* value);
};

}  // namespace virelant::audio
