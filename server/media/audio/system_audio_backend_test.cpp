/*
 * Drives the audio back end through a fake capture and checks the packets that come out of the
 * broadcast channel. The fixture wires a back end to the fake, a sender and transport counters; a
 * test starts it, pushes sample bytes in with deliver() and collects the results with drain().
 * Binary packets are picked apart by header(), while JSON ones are parsed. Tests drain straight
 * after delivering, so they depend on the fake calling the handler before deliver() returns. The
 * last two tests check buffer assembly and encoder settings without a back end.
 */
#include "server/media/audio/system_audio_backend.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/system_audio/fake_system_audio.hpp"

namespace virelant::audio {
namespace {

using platform::system_audio::AudioBufferView;
using platform::system_audio::FakeSystemAudioCapture;
using platform::system_audio::OutputType;

// Copies the floats in the host's byte order, four bytes to a sample.
std::vector<std::uint8_t> floats_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Interleaved stereo sine of `frames` frames.
std::vector<std::uint8_t> stereo_tone(std::uint32_t frames, double hz = 1000) {
  std::vector<float> v;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // At 1000 Hz and 48000 samples a second one period is 48 frames. The right channel is the left
    // one negated, so the two can be told apart.
    const float s = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 48000.0));
    v.push_back(s);
    v.push_back(-s);
  }
  return floats_bytes(v);
}

// Reads n bytes, most significant first: 0xBB 0x80 gives 0xBB80, which is 48000. The cast keeps
// bytes above 0x7F from being sign-extended.
std::uint64_t be(const std::string& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

struct Header {
  int codec, channels;
  std::uint64_t rate, sequence, frames;
  std::size_t payload;
};
// Fixed offsets into the 22 bytes ahead of the payload. Use it on binary packets only: JSON text
// would give nonsense, and data shorter than 22 bytes would make the unsigned payload size wrap.
Header header(const AudioMediaFrame& f) {
  return {static_cast<std::uint8_t>(f.data[2]),
          static_cast<std::uint8_t>(f.data[3]),
          be(f.data, 4, 2),
          be(f.data, 6, 4),
          be(f.data, 18, 2),
          f.data.size() - 22};
}

class ScreenCaptureKitAudioBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = async::broadcast_channel<AudioMediaFrame>(256);
    rx_.emplace(std::move(rx));
    config_.backend = "macos-screencapturekit";
    config_.enabled = true;
    // The probe reads permission_ when it is called, and the constructor calls it, so a test that
    // needs another answer sets permission_ and then builds a new back end.
    backend_ = std::make_unique<MacosScreenCaptureKitAudioBackend>(config_, capture_,
                                                                   [this] { return permission_; });
    backend_->set_packet_tx(std::move(tx));
    backend_->set_transport_stats(stats_);
  }

  // Takes what is already queued and stops at the first receive that yields nothing, so it does
  // not wait for more.
  std::vector<AudioMediaFrame> drain() {
    std::vector<AudioMediaFrame> out;
    for (;;) {
      auto item = rx_->try_recv();
      if (!item.has_value()) break;
      out.push_back(std::move(*item));
    }
    return out;
  }

  // Hands over one interleaved buffer. The view only borrows the bytes, which is enough because
  // they outlive the call.
  void deliver(const std::vector<std::uint8_t>& bytes, std::uint32_t channels = 2) {
    const AudioBufferView view{channels, bytes};
    capture_->deliver(OutputType::Audio, std::span<const AudioBufferView>(&view, 1));
  }

  AudioConfig config_;
  std::string permission_ = "granted";
  std::shared_ptr<FakeSystemAudioCapture> capture_ = std::make_shared<FakeSystemAudioCapture>();
  std::shared_ptr<AudioTransportStats> stats_ = std::make_shared<AudioTransportStats>();
  std::optional<async::BroadcastReceiver<AudioMediaFrame>> rx_;
  // Declared last and so destroyed first, while permission_, which its probe reads through the
  // fixture, still exists.
  std::unique_ptr<MacosScreenCaptureKitAudioBackend> backend_;
};

// 960 frames at 48000 Hz are 20 ms, a length Opus can encode; 1024 frames are not, so the second
// buffer is expected as JSON with the next sequence number.
TEST_F(ScreenCaptureKitAudioBackendTest, OpusFramesThatDecodeAndJsonForOddSizes) {
  ASSERT_TRUE(backend_->start());
  EXPECT_EQ(capture_->last_config().sample_rate, 48000u);
  deliver(stereo_tone(960));
  deliver(stereo_tone(1024));
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_TRUE(frames[0].binary);
  EXPECT_EQ(static_cast<std::uint8_t>(frames[0].data[0]), 0xA5);
  const auto h = header(frames[0]);
  EXPECT_EQ(h.codec, 1);
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(h.rate, 48000u);
  EXPECT_EQ(h.sequence, 1u);
  EXPECT_EQ(h.frames, 960u);
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  std::vector<float> pcm(960 * 2);
  const auto* payload = reinterpret_cast<const unsigned char*>(frames[0].data.data() + 22);
  // The decoder returns samples per channel, so a full packet gives 960 although pcm holds 1920
  // floats.
  EXPECT_EQ(opus_decode_float(dec, payload, static_cast<opus_int32>(h.payload), pcm.data(), 960, 0), 960);
  opus_decoder_destroy(dec);

  EXPECT_FALSE(frames[1].binary);
  const auto j = nlohmann::json::parse(frames[1].data);
  EXPECT_EQ(j["payload"]["frames"], 1024);
  // 1024 / 48000 s is 21.33 ms, cut to whole milliseconds.
  EXPECT_EQ(j["duration_ms"], 21);
  EXPECT_EQ(j["sequence"], 2);
  EXPECT_EQ(stats_->packets.load(), 2u);
  // The JSON packet counts as its raw samples, 1024 frames of 2 channels at 4 bytes, and not as
  // the length of its text.
  EXPECT_EQ(stats_->payload_bytes.load(), h.payload + 1024 * 8);
}

TEST_F(ScreenCaptureKitAudioBackendTest, PlanarBuffersAreInterleaved) {
  backend_->set_wire_codec(AudioWireCodec::PcmF32);
  ASSERT_TRUE(backend_->start());
  const auto left = floats_bytes(std::vector<float>(480, 0.25f));
  const auto right = floats_bytes(std::vector<float>(480, -0.75f));
  // Two one-channel buffers in a single delivery stand for left and right, in that order.
  const AudioBufferView planes[] = {{1, left}, {1, right}};
  capture_->deliver(OutputType::Audio, planes);
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  const auto h = header(frames[0]);
  EXPECT_EQ(h.codec, 2);
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(h.frames, 480u);
  float first[2];
  // The first 8 payload bytes are frame 0: one left sample, then one right sample.
  std::memcpy(first, frames[0].data.data() + 22, 8);
  EXPECT_EQ(first[0], 0.25f);
  EXPECT_EQ(first[1], -0.75f);
}

TEST_F(ScreenCaptureKitAudioBackendTest, LongPcmBuffersAreSplitIntoFramesThatFit) {
  backend_->set_wire_codec(AudioWireCodec::PcmF32);
  ASSERT_TRUE(backend_->start());
  deliver(stereo_tone(10000));
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 2u);
  // A stereo frame takes 8 bytes, so 8191 frames make 65528 bytes and one more would reach 65536.
  // The remaining 10000 - 8191 = 1809 frames go into a second packet with its own sequence number.
  EXPECT_EQ(header(frames[0]).frames, 8191u);
  EXPECT_EQ(header(frames[0]).payload, 8191u * 8);
  EXPECT_EQ(header(frames[1]).frames, 1809u);
  EXPECT_EQ(header(frames[0]).sequence, 1u);
  EXPECT_EQ(header(frames[1]).sequence, 2u);
  EXPECT_EQ(backend_->status().last_sequence, 2u);
}

TEST_F(ScreenCaptureKitAudioBackendTest, ClosedGateOrEndedEpochDeliversNothing) {
  auto gate = std::make_shared<DeliveryGate>();
  // Must come before start(), which hands the gate to the handler. Opening that same gate later
  // then works without a restart.
  backend_->set_delivery_gate(gate);  // closed
  ASSERT_TRUE(backend_->start());
  deliver(stereo_tone(960));
  EXPECT_TRUE(drain().empty());
  // A closed gate turns the buffer away before it is counted, so the total after the next delivery
  // is 1 and not 2.
  EXPECT_EQ(backend_->status().buffers_observed, 0u);
  gate->set(true);
  deliver(stereo_tone(960));
  EXPECT_EQ(drain().size(), 1u);
  ASSERT_TRUE(backend_->stop());
  // The fake returns false because no stream is left to take the buffer.
  EXPECT_FALSE(capture_->deliver(OutputType::Audio, {}));
  EXPECT_EQ(backend_->status().buffers_observed, 1u);
  // A new start numbers from 1 again.
  ASSERT_TRUE(backend_->start());
  deliver(stereo_tone(960));
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(header(frames[0]).sequence, 1u);
}

TEST_F(ScreenCaptureKitAudioBackendTest, StartFailures) {
  permission_ = "denied";
  // Built anew because the permission is read in the constructor and start() looks only at the
  // cached answer.
  backend_ =
      std::make_unique<MacosScreenCaptureKitAudioBackend>(config_, capture_, [this] { return permission_; });
  auto [tx, rx] = async::broadcast_channel<AudioMediaFrame>(4);
  // Passed as a copy, since the second back end below needs the sender as well.
  backend_->set_packet_tx(tx);
  auto started = backend_->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error(),
      "Screen Recording permission is 'denied'. Grant it in System Settings → Privacy & Security → Screen "
      "Recording.");
  auto s = backend_->status();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.message, "SCK backend error: " + started.error());
  EXPECT_EQ(s.permission_hint, "denied");
  EXPECT_FALSE(s.capture_available);

  permission_ = "granted";
  backend_ =
      std::make_unique<MacosScreenCaptureKitAudioBackend>(config_, capture_, [this] { return permission_; });
  backend_->set_packet_tx(tx);
  capture_->set_displays(std::size_t{0});
  EXPECT_EQ(backend_->start().error(), "No display found. ScreenCaptureKit requires at least one display.");
  // A missing display is returned to the caller but not recorded as the last error, unlike a
  // denied permission.
  EXPECT_FALSE(backend_->status().last_error);
  capture_->set_displays(std::size_t{1});
  capture_->set_start_error("Connection refused");
  EXPECT_EQ(backend_->start().error(), "SCStream::start_capture() failed: Connection refused");
  EXPECT_EQ(backend_->status().state, "stopped");
  capture_->set_start_error("");
  capture_->set_refuse_handler(true);
  EXPECT_EQ(backend_->start().error(), "SCStream::add_output_handler failed (output type not enabled?)");

  capture_->set_refuse_handler(false);
  backend_ =
      std::make_unique<MacosScreenCaptureKitAudioBackend>(config_, capture_, [this] { return permission_; });
  // This new back end was given no sender. The display check passes first, so the fake still has
  // to report a display.
  EXPECT_EQ(backend_->start().error(), "packet_tx not set. Call set_packet_tx() before start().");
}

TEST_F(ScreenCaptureKitAudioBackendTest, FailedStopIsAnErrorUntilRetried) {
  ASSERT_TRUE(backend_->start());
  capture_->set_stop_error("busy");
  EXPECT_EQ(backend_->stop().error(), "SCStream::stop_capture() failed: busy");
  auto s = backend_->status();
  EXPECT_EQ(s.state, "error");
  // The failed stop kept the stream, so capture counts as active even in the error state.
  EXPECT_TRUE(s.capture_active);
  EXPECT_EQ(backend_->state().kind, AudioBackendState::Kind::Error);
  capture_->set_stop_error("");
  // start() finds the old stream, repeats the stop, which now succeeds, and then opens a new one.
  ASSERT_TRUE(backend_->start());
  EXPECT_EQ(backend_->status().state, "running");
  // A result of 0 from rfind with position 0 means that the message begins with this text.
  EXPECT_EQ(backend_->status().message.rfind("SCK backend capturing: ", 0), 0u);
}

TEST(AudioPcm, AssemblySkipsUnusableBuffers) {
  const std::vector<std::uint8_t> three(3, 1), none;
  const auto good = floats_bytes({1, 2, 3, 4});
  // Three ways to be unusable: no bytes, no channels, and 3 bytes where one stereo frame needs 8.
  const AudioBufferView only_bad[] = {{2, none}, {0, good}, {2, three}};
  EXPECT_FALSE(assemble_pcm(only_bad));
  const AudioBufferView mixed[] = {{2, none}, {2, good}};
  const auto pcm = assemble_pcm(mixed);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->channels, 2u);
  // 16 bytes over 2 channels of 4-byte samples make 2 frames.
  EXPECT_EQ(pcm->frames, 2u);
  EXPECT_EQ(max_frames_per_audio_frame(2), 8191u);
  // A mono frame takes 4 bytes, so 16383 frames are 65532 bytes and one more would reach 65536.
  EXPECT_EQ(max_frames_per_audio_frame(1), 16383u);
}

TEST(OpusEncoderSettings, RatesAndChannels) {
  struct Case {
    std::uint32_t rate, channels, want_rate, want_channels;
  };
  // 44100 Hz is not a rate Opus takes, so 48000 is expected; 16000 is one and stays. Six channels
  // come down to two.
  for (const auto& c : std::vector<Case>{{44100, 2, 48000, 2}, {16000, 1, 16000, 1}, {48000, 6, 48000, 2}}) {
    auto enc = OpusAudioEncoder::create(c.rate, c.channels, 128000);
    ASSERT_TRUE(enc);
    EXPECT_EQ((*enc)->sample_rate(), c.want_rate);
    EXPECT_EQ((*enc)->channels(), c.want_channels);
  }
}

}  // namespace
}  // namespace virelant::audio
