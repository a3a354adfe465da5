#include "server/media/audio/audio_backend.hpp"

// The system-audio capture back end. Until the native capture lands, it
// reports capture as unavailable and refuses to start, so that a start
// answers with a reason instead of pretending to capture.
namespace virelant::audio {
namespace {

constexpr std::string_view kUnavailable = "System audio capture is not available in this build.";

class UnavailableSystemAudioBackend final : public AudioBackend {
 public:
  explicit UnavailableSystemAudioBackend(AudioConfig config) : config_(std::move(config)) {}

  std::string_view name() const override { return kSystemAudioBackendName; }
  std::expected<void, std::string> start() override { return std::unexpected(std::string(kUnavailable)); }
  std::expected<void, std::string> stop() override { return {}; }
  AudioBackendState state() const override { return {}; }
  AudioStatus status() const override {
    AudioStatus s;
    s.state = "stopped";
    s.backend = std::string(kSystemAudioBackendName);
    s.message = std::string(kUnavailable);
    s.sample_rate = config_.sample_rate;
    s.channels = config_.channels;
    s.enabled = config_.enabled;
    return s;
  }

 private:
  AudioConfig config_;
};

}  // namespace

std::unique_ptr<AudioBackend> create_system_audio_backend(const AudioConfig& config) {
  return std::make_unique<UnavailableSystemAudioBackend>(config);
}

}  // namespace virelant::audio
