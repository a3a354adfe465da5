#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <thread>
#include <utility>

#include "platform/displays/display_system.hpp"
#include "platform/system_audio/system_audio_capture.hpp"
#include "platform/system_programs/program_runner.hpp"

namespace virelant::platform::system_audio {
namespace {

// Frames per delivered buffer: 20 ms at 48 kHz.
constexpr std::uint32_t kFramesPerBuffer = 960;

std::string pulse_error(int code) { return pa_strerror(code); }

class PulseStream final : public AudioStream {
 public:
  explicit PulseStream(AudioStreamConfig config) : config_(config) {}
  ~PulseStream() override { (void)stop_capture(); }

  bool add_output_handler(SampleHandler handler) override {
    if (running_) return false;
    handler_ = std::move(handler);
    return true;
  }

  std::expected<void, std::string> start_capture() override {
    if (running_) return {};
    if (config_.channels == 0 || config_.channels > PA_CHANNELS_MAX || config_.sample_rate == 0) {
      return std::unexpected(std::string("invalid stream configuration"));
    }
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32LE;
    format.rate = config_.sample_rate;
    format.channels = static_cast<std::uint8_t>(config_.channels);
    const std::uint32_t bytes = kFramesPerBuffer * config_.channels * 4;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = bytes;
    int error = 0;
    // The monitor of the default sink: what the computer plays.
    pa_simple* s = pa_simple_new(nullptr, "Virelant", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "system audio",
                                 &format, nullptr, &attr, &error);
    if (s == nullptr) return std::unexpected(pulse_error(error));
    simple_ = s;
    stop_.store(false);
    running_ = true;
    reader_ = std::thread([this, bytes] { read_loop(bytes); });
    return {};
  }

  std::expected<void, std::string> stop_capture() override {
    if (!running_) return {};
    // The monitor delivers a buffer every 20 ms (silence included), so the
    // reader sees the flag within one buffer.
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    pa_simple_free(simple_);
    simple_ = nullptr;
    running_ = false;
    if (!read_error_.empty()) return std::unexpected(std::exchange(read_error_, std::string()));
    return {};
  }

 private:
  void read_loop(std::uint32_t bytes) {
    std::vector<std::uint8_t> buffer(bytes);
    while (!stop_.load()) {
      int error = 0;
      if (pa_simple_read(simple_, buffer.data(), buffer.size(), &error) < 0) {
        read_error_ = pulse_error(error);
        return;
      }
      if (stop_.load()) return;
      if (handler_) {
        const AudioBufferView view{config_.channels, buffer};
        handler_(OutputType::Audio, std::span<const AudioBufferView>(&view, 1));
      }
    }
  }

  AudioStreamConfig config_;
  SampleHandler handler_;
  pa_simple* simple_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  bool running_ = false;
  std::string read_error_;  // written by the reader, read after join
};

class PulseSystemAudioCapture final : public SystemAudioCapture {
 public:
  std::expected<std::size_t, std::string> display_count() override {
    auto displays = displays::x11_display_system()->active_display_list(32);
    if (!displays)
      return std::unexpected("the display server cannot be reached (status " +
                             std::to_string(displays.error()) + ")");
    return displays->size();
  }
  std::unique_ptr<AudioStream> create_stream(const AudioStreamConfig& config) override {
    return std::make_unique<PulseStream>(config);
  }
};

}  // namespace

std::shared_ptr<SystemAudioCapture> pulse_system_audio_capture() {
  return std::make_shared<PulseSystemAudioCapture>();
}

std::string check_screen_recording_permission(const std::filesystem::path& program) {
  system_programs::RunOptions options;
  options.capture_stderr = true;
  options.time_limit = std::chrono::seconds(10);
  // It opens the display.
  options.inherit_environment = true;
  auto ran = system_programs::run_program(program.string(), {"-x", "-t", "jpg", "/dev/null"}, options);
  if (!ran) return ran.error() == system_programs::RunError::CannotStart ? "unknown" : "granted";
  if (ran->exited_ok()) return "granted";
  const std::string& text = ran->stdout_bytes;
  if (text.find("denied") != std::string::npos || text.find("not allowed") != std::string::npos)
    return "denied";
  return "granted";
}

}  // namespace virelant::platform::system_audio
