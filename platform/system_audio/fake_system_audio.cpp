#include "platform/system_audio/fake_system_audio.hpp"

#include <mutex>

namespace virelant::platform::system_audio {

struct FakeSystemAudioCapture::State {
  std::mutex mutex;
  std::expected<std::size_t, std::string> displays = std::size_t{1};
  bool refuse_handler = false;
  std::string start_error;
  std::string stop_error;
  std::size_t streams_created = 0;
  AudioStreamConfig last_config;
  // The running stream's handler; empty when none runs.
  SampleHandler running;
};

class FakeSystemAudioCapture::Stream final : public AudioStream {
 public:
  explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Stream() override {
    std::lock_guard lock(state_->mutex);
    if (started_) state_->running = nullptr;
  }
  bool add_output_handler(SampleHandler handler) override {
    std::lock_guard lock(state_->mutex);
    if (state_->refuse_handler) return false;
    handler_ = std::move(handler);
    return true;
  }
  std::expected<void, std::string> start_capture() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->start_error.empty()) return std::unexpected(state_->start_error);
    state_->running = handler_;
    started_ = true;
    return {};
  }
  std::expected<void, std::string> stop_capture() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->stop_error.empty()) return std::unexpected(state_->stop_error);
    if (started_) state_->running = nullptr;
    started_ = false;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  SampleHandler handler_;
  bool started_ = false;
};

FakeSystemAudioCapture::FakeSystemAudioCapture() : state_(std::make_shared<State>()) {}

std::expected<std::size_t, std::string> FakeSystemAudioCapture::display_count() {
  std::lock_guard lock(state_->mutex);
  return state_->displays;
}

std::unique_ptr<AudioStream> FakeSystemAudioCapture::create_stream(const AudioStreamConfig& config) {
  std::lock_guard lock(state_->mutex);
  ++state_->streams_created;
  state_->last_config = config;
  return std::make_unique<Stream>(state_);
}

void FakeSystemAudioCapture::set_displays(std::expected<std::size_t, std::string> displays) {
  std::lock_guard lock(state_->mutex);
  state_->displays = std::move(displays);
}
void FakeSystemAudioCapture::set_refuse_handler(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_handler = refuse;
}
void FakeSystemAudioCapture::set_start_error(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->start_error = std::move(error);
}
void FakeSystemAudioCapture::set_stop_error(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->stop_error = std::move(error);
}

bool FakeSystemAudioCapture::deliver(OutputType type, std::span<const AudioBufferView> buffers) {
  SampleHandler handler;
  {
    std::lock_guard lock(state_->mutex);
    handler = state_->running;
  }
  if (!handler) return false;
  handler(type, buffers);
  return true;
}

std::size_t FakeSystemAudioCapture::streams_created() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams_created;
}

AudioStreamConfig FakeSystemAudioCapture::last_config() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_config;
}

}  // namespace virelant::platform::system_audio
