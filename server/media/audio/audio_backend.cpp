/*
 * Provides a back end that captures nothing and picks a back end from the configured name.
 * Starting and stopping the no-op one only sets an atomic flag, from which its state and status
 * are derived, so both calls succeed every time and may be repeated.
 */
#include "server/media/audio/audio_backend.hpp"

#include <algorithm>

#include "shared/base/log_text.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {

std::expected<void, std::string> NoopAudioBackend::start() {
  running_.store(true);
  return {};
}

std::expected<void, std::string> NoopAudioBackend::stop() {
  running_.store(false);
  return {};
}

AudioBackendState NoopAudioBackend::state() const {
  return {running_.load() ? AudioBackendState::Kind::Running : AudioBackendState::Kind::Stopped, {}};
}

AudioStatus NoopAudioBackend::status() const {
  // Read once, so that the state and the message in one answer agree even if start or stop runs
  // meanwhile.
  const bool running = running_.load();
  AudioStatus s;
  s.state = running ? "running" : "stopped";
  s.backend = "noop";
  s.message = running ? "Noop backend is running (no actual capture). Ready for Audio 2+."
                      : "Noop backend is stopped. No audio is being captured.";
  s.sample_format = config_.wire_format;
  s.sample_rate = config_.sample_rate;
  s.channels = config_.channels;
  s.enabled = config_.enabled;
  s.internal_audio_enabled = config_.enabled;
  return s;
}

std::unique_ptr<AudioBackend> select_backend(const AudioConfig& config) {
  std::string name = config.backend;
  // Folds only ASCII A to Z, whatever the locale: "NoOp" becomes "noop", and other bytes stay as
  // they are.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (name.empty() || name == "noop") {
    logging::log_info("audio backend selected: noop");
    return std::make_unique<NoopAudioBackend>(config);
  }
  if (name == "macos" || name == kSystemAudioBackendName) {
    logging::log_info("audio backend selected: macos-screencapturekit (platform: linux)");
    return create_system_audio_backend(config);
  }
  logging::log_warn("unknown audio backend '" + base::bound_text(name) + "', falling back to noop");
  return std::make_unique<NoopAudioBackend>(config);
}

}  // namespace virelant::audio
