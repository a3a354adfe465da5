#pragma once
// Stand-in for ScreenCaptureKit's system-audio capture: the shareable content
// (how many displays there are), an audio stream configured with a sample
// rate and channel count, one output handler that receives each sample buffer
// on the stream's own delivery thread, and start/stop of the capture.
//
// Linux: what the computer plays is the monitor source of the default
// PulseAudio sink. The stream records it as 32-bit float little-endian
// interleaved samples and delivers buffers of 960 frames (20 ms at 48 kHz)
// from a thread of its own. The display count comes from the X display.
// Without a reachable PulseAudio server, start_capture fails with the
// library's error text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace virelant::platform::system_audio {

// One buffer of a sample buffer's buffer list: interleaved samples of
// `channels` channels, or one plane when a sample buffer holds several.
struct AudioBufferView {
  std::uint32_t channels = 0;
  std::span<const std::uint8_t> bytes;
};

enum class OutputType { Screen, Audio, Microphone };

// Called once per sample buffer on the stream's delivery thread; the views
// are valid for the duration of the call only. No buffer list: an empty span.
using SampleHandler = std::function<void(OutputType type, std::span<const AudioBufferView> buffers)>;

struct AudioStreamConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // False when the stream refuses the handler.
  virtual bool add_output_handler(SampleHandler handler) = 0;
  virtual std::expected<void, std::string> start_capture() = 0;
  // After it returns no handler call is under way or will follow.
  virtual std::expected<void, std::string> stop_capture() = 0;
};

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
  // The displays of the shareable content.
  virtual std::expected<std::size_t, std::string> display_count() = 0;
  virtual std::unique_ptr<AudioStream> create_stream(const AudioStreamConfig& config) = 0;
};

// PulseAudio monitor capture; displays from the X display named by DISPLAY.
std::shared_ptr<SystemAudioCapture> pulse_system_audio_capture();

// The screen-recording permission as the screenshot program reports it:
// "unknown" when it cannot be run, "granted" when it succeeds or fails for
// another reason, "denied" when its messages say so. Runs `program` (an
// absolute path) with "-x -t jpg /dev/null".
std::string check_screen_recording_permission(const std::filesystem::path& program);

}  // namespace virelant::platform::system_audio
