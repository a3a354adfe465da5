/*
 * Puts one back end behind the internal-audio switch and asks it for its state before each native
 * call, so that a call that would change nothing is skipped. The engine keeps no running flag of
 * its own.
 */
#include "server/media/audio/audio_engine.hpp"

#include "shared/base/log_text.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {

// The configuration is copied, not moved, because select_backend reads it in the same argument
// list, whose evaluation order is not fixed.
AudioEngine::AudioEngine(AudioConfig config)
    : AudioEngine(config, select_backend(config), Capabilities::from_env()) {}

AudioEngine::AudioEngine(AudioConfig config, std::unique_ptr<AudioBackend> backend, Capabilities capabilities)
    : config_(std::move(config)), backend_(std::move(backend)), capabilities_(capabilities) {
  logging::log_info("audio engine initialized with '" + base::bound_text(config_.backend) +
                    "' backend (sample_rate=" + std::to_string(config_.sample_rate) +
                    ", channels=" + std::to_string(config_.channels) +
                    ", internal_audio=" + (capabilities_.internal_audio ? "true" : "false") + ")");
}

std::expected<void, std::string> AudioEngine::start() {
  if (!capabilities_.internal_audio) return std::unexpected(std::string(kInternalAudioDisabled));
  if (backend_->state().kind == AudioBackendState::Kind::Running) {
    logging::log_debug("audio engine start: already running (idempotent)");
    return {};
  }
  auto started = backend_->start();
  if (!started) return started;
  logging::log_info("audio engine started");
  return {};
}

std::expected<void, std::string> AudioEngine::stop() {
  // Any kind other than Stopped goes on to the native stop. The switch is not tested, so a stop
  // works with it off.
  if (backend_->state().kind == AudioBackendState::Kind::Stopped) {
    logging::log_debug("audio engine stop: already stopped (idempotent)");
    return {};
  }
  auto stopped = backend_->stop();
  if (!stopped) return stopped;
  logging::log_info("audio engine stopped");
  return {};
}

AudioStatus AudioEngine::status() const {
  AudioStatus s = backend_->status();
  // Replaces the back end's own value; the no-op back end fills it from config_.enabled, which is
  // not the switch.
  s.internal_audio_enabled = capabilities_.internal_audio;
  if (capabilities_.internal_audio) {
    s.internal_audio_unavailable_reason.reset();
  } else {
    s.internal_audio_unavailable_reason = std::string(kInternalAudioDisabled);
  }
  s.wire_codec = std::string(wire_codec_text(wire_codec_));
  return s;
}

}  // namespace virelant::audio
