#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system_audio/system_audio_capture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/wait.hpp"

namespace virelant::platform::system_audio {
namespace {

using namespace std::chrono_literals;

struct Collected {
  std::mutex mutex;
  std::vector<float> left;
  std::size_t buffers = 0;
  std::size_t odd_buffers = 0;  // not 960 stereo frames
};

SampleHandler collector(Collected& c) {
  return [&c](OutputType type, std::span<const AudioBufferView> buffers) {
    std::lock_guard lock(c.mutex);
    ++c.buffers;
    if (type != OutputType::Audio || buffers.size() != 1 || buffers[0].channels != 2 ||
        buffers[0].bytes.size() != 960 * 2 * 4) {
      ++c.odd_buffers;
      return;
    }
    const auto bytes = buffers[0].bytes;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      float v = 0;
      std::memcpy(&v, bytes.data() + i, 4);
      c.left.push_back(v);
    }
  };
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PulseSystemAudio, CapturesWhatThePrivateSinkPlays) {
  std::string why;
  auto server = testkit::PulseServer::start(&why);
  if (!server) GTEST_SKIP() << why;
  ScopedEnv env("PULSE_SERVER", server->address());

  auto capture = pulse_system_audio_capture();
  auto stream = capture->create_stream({48000, 2});
  Collected got;
  ASSERT_TRUE(stream->add_output_handler(collector(got)));
  ASSERT_TRUE(stream->start_capture()) << "no capture";
  auto player = server->play_tone(1000, 3);
  ASSERT_TRUE(player) << player.error();

  // Half a second of the tone, once it sounds.
  const auto loud = [&] {
    std::lock_guard lock(got.mutex);
    std::size_t n = 0;
    for (float v : got.left) n += std::fabs(v) > 0.1f ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(testkit::wait_until([&] { return loud() >= 24000; }, 10s, 20ms)) << "no tone captured";
  ASSERT_TRUE(stream->stop_capture());
  const std::size_t after_stop = got.buffers;
  std::this_thread::sleep_for(100ms);

  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.buffers, after_stop) << "a buffer after stop";
  EXPECT_EQ(got.odd_buffers, 0u);
  std::vector<float> tone;
  for (float v : got.left) {
    if (std::fabs(v) > 0.01f || !tone.empty()) tone.push_back(v);
  }
  EXPECT_NEAR(testkit::tone_frequency(tone, 48000), 1000.0, 5.0);
  player->kill();
}

TEST(PulseSystemAudio, NoServerFailsAtStart) {
  testkit::TempDir dir;
  ScopedEnv env("PULSE_SERVER", "unix:" + (dir / "none").string());
  auto stream = pulse_system_audio_capture()->create_stream({48000, 2});
  ASSERT_TRUE(stream->add_output_handler([](OutputType, std::span<const AudioBufferView>) {}));
  const auto started = stream->start_capture();
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  EXPECT_TRUE(stream->stop_capture());
}

TEST(ScreenRecordingPermission, ReadsTheScreenshotProgram) {
  testkit::TempDir dir;
  const auto script = [&](const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  struct Case {
    std::filesystem::path program;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {dir / "missing", "unknown"},
      {script("ok", "exit 0"), "granted"},
      {script("denied", "echo 'capture: permission denied' >&2; exit 1"), "denied"},
      {script("notallowed", "echo 'not allowed to capture' >&2; exit 2"), "denied"},
      {script("other", "echo 'no display' >&2; exit 1"), "granted"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_screen_recording_permission(c.program), c.expected) << c.program;
}

}  // namespace
}  // namespace virelant::platform::system_audio
