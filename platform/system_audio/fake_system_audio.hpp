#pragma once
// A deterministic system-audio capture for tests: buffers are pushed by the
// test and delivered on the caller's thread while the stream is started.
#include "platform/system_audio/system_audio_capture.hpp"

namespace virelant::platform::system_audio {

class FakeSystemAudioCapture final : public SystemAudioCapture {
 public:
  std::expected<std::size_t, std::string> display_count() override;
  std::unique_ptr<AudioStream> create_stream(const AudioStreamConfig& config) override;

  // What the next calls answer.
  void set_displays(std::expected<std::size_t, std::string> displays);
  void set_refuse_handler(bool refuse);
  void set_start_error(std::string error);
  void set_stop_error(std::string error);

  // Delivers one sample buffer to the running stream's handler; false when
  // no stream is running.
  bool deliver(OutputType type, std::span<const AudioBufferView> buffers);

  std::size_t streams_created() const;
  AudioStreamConfig last_config() const;

 private:
  class Stream;
  struct State;
  std::shared_ptr<State> state_;

 public:
  FakeSystemAudioCapture();
};

}  // namespace virelant::platform::system_audio
