#pragma once
// The system-audio back-end interface, the no-op back end, and back-end
// selection by name. A back end publishes its own packets (if it produces
// any) on the audio frame broadcast, through the lifecycle's delivery gate.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/media/audio/audio_frame.hpp"
#include "server/media/audio/audio_types.hpp"
#include "server/media/audio/delivery_gate.hpp"
#include "shared/async/broadcast.hpp"

namespace virelant::audio {

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  virtual void set_delivery_gate(std::shared_ptr<DeliveryGate> /*gate*/) {}
  virtual std::string_view name() const = 0;
  // Blocking native calls: only the lifecycle's native-operation thread runs them.
  virtual std::expected<void, std::string> start() = 0;
  virtual std::expected<void, std::string> stop() = 0;
  virtual AudioBackendState state() const = 0;
  virtual AudioStatus status() const = 0;
  virtual void set_packet_tx(async::BroadcastSender<AudioMediaFrame> /*tx*/) {}
  virtual void set_wire_codec(AudioWireCodec /*codec*/) {}
  virtual void set_transport_stats(std::shared_ptr<AudioTransportStats> /*stats*/) {}
};

// Captures nothing; the packet loop publishes silence metadata while it runs.
class NoopAudioBackend final : public AudioBackend {
 public:
  explicit NoopAudioBackend(AudioConfig config) : config_(std::move(config)) {}

  std::string_view name() const override { return "noop"; }
  std::expected<void, std::string> start() override;
  std::expected<void, std::string> stop() override;
  AudioBackendState state() const override;
  AudioStatus status() const override;

 private:
  AudioConfig config_;
  std::atomic<bool> running_{false};
};

inline constexpr std::string_view kSystemAudioBackendName = "macos-screencapturekit";

// The back end that captures the computer's own audio output.
std::unique_ptr<AudioBackend> create_system_audio_backend(const AudioConfig& config);

// By lower-cased name: "" or "noop", "macos" or "macos-screencapturekit";
// anything else falls back to the no-op back end with a warning.
std::unique_ptr<AudioBackend> select_backend(const AudioConfig& config);

}  // namespace virelant::audio
