#pragma once
// The back end that captures what the computer plays, over the platform's
// system-audio capture: one stream at a time, the screen-recording
// permission probe, start, stop, status, and teardown. Packets are built and
// published by the stream's output handler.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system_audio/system_audio_capture.hpp"
#include "server/media/audio/audio_backend.hpp"
#include "server/media/audio/audio_output_handler.hpp"

namespace virelant::audio {

class MacosScreenCaptureKitAudioBackend final : public AudioBackend {
 public:
  // `probe` answers the permission ("granted", "denied", "unknown"); by
  // default the screenshot program beside the agent is asked.
  MacosScreenCaptureKitAudioBackend(AudioConfig config,
                                    std::shared_ptr<platform::system_audio::SystemAudioCapture> capture,
                                    std::function<std::string()> probe = {});
  ~MacosScreenCaptureKitAudioBackend() override;

  void set_delivery_gate(std::shared_ptr<DeliveryGate> gate) override;
  std::string_view name() const override { return kSystemAudioBackendName; }
  std::expected<void, std::string> start() override;
  std::expected<void, std::string> stop() override;
  AudioBackendState state() const override;
  AudioStatus status() const override;
  void set_packet_tx(async::BroadcastSender<AudioMediaFrame> tx) override;
  void set_wire_codec(AudioWireCodec codec) override;
  void set_transport_stats(std::shared_ptr<AudioTransportStats> stats) override;

 private:
  AudioConfig config_;
  std::shared_ptr<platform::system_audio::SystemAudioCapture> capture_;
  std::function<std::string()> probe_;
  std::unique_ptr<platform::system_audio::AudioStream> stream_;
  std::optional<std::string> stop_failure_;
  std::shared_ptr<SckAudioShared> shared_;
  std::shared_ptr<DeliveryGate> gate_;
  std::optional<async::BroadcastSender<AudioMediaFrame>> packet_tx_;
  std::shared_ptr<AudioTransportStats> transport_stats_;
};

}  // namespace virelant::audio
