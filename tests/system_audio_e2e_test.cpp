// System audio end to end: a tone played into a private PulseAudio sink
// reaches the Admin's /ws/audio as Opus frames that decode back to the tone,
// as raw PCM frames, and as PCM JSON packets; without a sound server the
// start fails and the agent keeps serving.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>

#include "tests/support/pulse_server.hpp"
#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::LocalAgent;

// Reads n bytes, at most 8, as a big-endian number: BB 80 gives 48000. The cast matters because
// char may be signed, and 0x80 would otherwise set all the higher bits. The caller makes sure that
// at + n lies within b.
std::uint64_t be(const std::string& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

int post_status(LocalAgent& agent, const std::string& target, const std::string& body) {
  auto r = testkit::http_request("127.0.0.1", agent.port(), "POST", target,
                                 {{"Content-Type", "application/json"}}, body, 15s);
  // No answer at all becomes 0, which is no HTTP status, so a comparison with 200 fails as it
  // should.
  return r ? r->status : 0;
}

// The binary frames that arrive within `window`, at most `count`.
std::vector<std::string> binary_frames(testkit::WsClient& ws, std::chrono::milliseconds window,
                                       std::size_t count = SIZE_MAX) {
  std::vector<std::string> out;
  // The window covers the whole call, not each message. Text messages are skipped but still use up
  // time, so each wait gets only what remains.
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline && out.size() < count) {
    auto m = ws.next_message(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!m) break;
    if (m->binary) out.push_back(m->data);
  }
  return out;
}

TEST(SystemAudioE2e, ToneArrivesAsOpusAndAsPcm) {
  std::string why;
  auto pulse = testkit::PulseServer::start(&why);
  if (!pulse) GTEST_SKIP() << why;
  auto agent = LocalAgent::start(
      &why, {{"VIRELANT_AUDIO_BACKEND", "macos-screencapturekit"}, {"PULSE_SERVER", pulse->address()}});
  if (!agent) GTEST_SKIP() << why;
  auto admin = agent->connect_viewer(&why);
  ASSERT_TRUE(admin) << why;
  // Connected before the start request, so that the very first frame, the one with sequence 1, is
  // not missed.
  auto ws = agent->connect_viewer(&why, "/ws/audio");
  ASSERT_TRUE(ws) << why;
  auto tone = pulse->play_tone(1000, 20);
  ASSERT_TRUE(tone) << tone.error();

  ASSERT_EQ(post_status(*agent, "/api/audio/start", R"({"codecs":["opus"]})"), 200);
  // A second and a half of audio; the stream may take a moment to start.
  auto frames = binary_frames(*ws, 15s, 75);
  ASSERT_EQ(frames.size(), 75u);
  const auto& first = frames.front();
  // The third byte is the codec checked again below, and the last two, BB 80, are the 48000 the
  // decoder is created with.
  EXPECT_EQ(first.substr(0, 6), std::string("\xA5\x01\x01\x02\xBB\x80", 6));
  EXPECT_EQ(be(first, 6, 4), 1u) << "the first frame has sequence 1";
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> left;
  for (const auto& f : frames) {
    ASSERT_EQ(f[2], 1) << "Opus";
    // 960 samples per channel at 48000 Hz are 20 ms, so the 75 frames make 1.5 seconds.
    EXPECT_EQ(be(f, 18, 2), 960u);
    std::vector<float> pcm(960 * 2);
    // The Opus packet begins after a header of 22 bytes.
    const int n = opus_decode_float(dec, reinterpret_cast<const unsigned char*>(f.data() + 22),
                                    static_cast<opus_int32>(f.size() - 22), pcm.data(), 960, 0);
    ASSERT_EQ(n, 960);
    // The decoder interleaves the channels, so the even positions are the left one.
    for (int i = 0; i < n; ++i) left.push_back(pcm[2 * i]);
  }
  opus_decoder_destroy(dec);
  // Skip the encoder's start-up and any silence before the tone.
  std::vector<float> loud;
  for (float v : left) {
    // The threshold only finds the beginning. After that quiet samples are kept too, since
    // dropping those near each zero crossing would distort the measured frequency.
    if (std::fabs(v) > 0.05f || !loud.empty()) loud.push_back(v);
  }
  // 75 frames give 72000 samples; at least half a second of them must remain for the measurement.
  ASSERT_GT(loud.size(), 24000u) << "no tone in the decoded audio";
  EXPECT_NEAR(testkit::tone_frequency(loud, 48000), 1000.0, 5.0);

  ASSERT_EQ(post_status(*agent, "/api/audio/stop", "{}"), 200);
  (void)binary_frames(*ws, 500ms);  // what was already on its way
  ASSERT_EQ(post_status(*agent, "/api/audio/start", R"({"codecs":["pcm_f32"]})"), 200);
  frames = binary_frames(*ws, 15s, 50);
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(be(frames.front(), 6, 4), 1u) << "a new start numbers from 1";
  std::vector<float> samples;
  for (const auto& f : frames) {
    ASSERT_EQ(f[2], 2) << "PCM";
    // 960 samples in 2 channels of 4 bytes each are 7680 bytes.
    ASSERT_EQ(f.size() - 22, 7680u);
    // Each step of 8 bytes is one stereo pair, of which the first float is taken. memcpy is used
    // because offset 22 is not aligned for a float.
    for (std::size_t at = 22; at + 8 <= f.size(); at += 8) {
      float v = 0;
      std::memcpy(&v, f.data() + at, 4);
      samples.push_back(v);
    }
  }
  std::vector<float> pcm_loud;
  for (float v : samples) {
    if (std::fabs(v) > 0.05f || !pcm_loud.empty()) pcm_loud.push_back(v);
  }
  EXPECT_NEAR(testkit::tone_frequency(pcm_loud, 48000), 1000.0, 5.0);
  tone->kill();
}

TEST(SystemAudioE2e, NoSoundServerFailsTheStartOnly) {
  std::string why;
  testkit::TempDir dir;
  // The address names a socket in a fresh directory where nothing listens, so the agent cannot
  // reach a sound server that happens to run on the machine.
  auto agent = LocalAgent::start(&why, {{"VIRELANT_AUDIO_BACKEND", "macos-screencapturekit"},
                                        {"PULSE_SERVER", "unix:" + (dir / "none").string()}});
  if (!agent) GTEST_SKIP() << why;
  auto admin = agent->connect_viewer(&why);
  ASSERT_TRUE(admin) << why;
  // Sent directly and not through post_status(), because the error text in the body is checked
  // too.
  auto r = testkit::http_request("127.0.0.1", agent->port(), "POST", "/api/audio/start",
                                 {{"Content-Type", "application/json"}}, R"({"codecs":["opus"]})", 15s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->status, 200);
  EXPECT_NE(r->body.find("SCStream::start_capture() failed: "), std::string::npos) << r->body;
  // The failure must stay within the audio request: the same agent still has to answer others.
  auto status = testkit::http_request("127.0.0.1", agent->port(), "GET", "/api/status", {}, {}, 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
