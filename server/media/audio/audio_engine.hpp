#pragma once
// One audio back end with the internal-audio switch and the current wire
// codec; idempotent start and stop. Not synchronised: AppState keeps it
// behind a mutex.
#include <expected>
#include <memory>
#include <string>

#include "server/media/audio/audio_backend.hpp"
#include "server/media/audio/audio_types.hpp"

namespace virelant::audio {

class AudioEngine {
 public:
  // Selects the back end by the configured name and reads the switch.
  explicit AudioEngine(AudioConfig config);
  AudioEngine(AudioConfig config, std::unique_ptr<AudioBackend> backend, Capabilities capabilities);

  std::expected<void, std::string> start();
  std::expected<void, std::string> stop();
  AudioStatus status() const;

  AudioBackend& backend() { return *backend_; }
  const AudioBackend& backend() const { return *backend_; }
  AudioWireCodec wire_codec() const { return wire_codec_; }
  void set_wire_codec(AudioWireCodec codec) { wire_codec_ = codec; }
  const Capabilities& capabilities() const { return capabilities_; }

 private:
  AudioConfig config_;
  std::unique_ptr<AudioBackend> backend_;
  Capabilities capabilities_;
  AudioWireCodec wire_codec_ = AudioWireCodec::Opus;
};

}  // namespace virelant::audio
