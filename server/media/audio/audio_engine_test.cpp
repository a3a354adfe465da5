/*
 * Tests the engine, the back-end selection, the no-op back end and the packet loop's publishing
 * without native audio. A counting back end shows whether the engine made or skipped a native
 * call, log captures check the lines written, and a manual clock lets twelve seconds of packets
 * pass without waiting.
 */
#include "server/media/audio/audio_engine.hpp"

#include <gtest/gtest.h>

#include "server/media/audio/packet_loop.hpp"
#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {
namespace {

// Counts the native calls the engine makes.
class CountingBackend final : public AudioBackend {
 public:
  std::string_view name() const override { return "counting"; }
  std::expected<void, std::string> start() override {
    // An attempt is counted even when it fails, and a failed one leaves `running` false, so the
    // state stays Stopped.
    ++starts;
    if (fail_start) return std::unexpected(std::string("no permission"));
    running = true;
    return {};
  }
  std::expected<void, std::string> stop() override {
    ++stops;
    running = false;
    return {};
  }
  AudioBackendState state() const override {
    return {running ? AudioBackendState::Kind::Running : AudioBackendState::Kind::Stopped, {}};
  }
  AudioStatus status() const override {
    AudioStatus s;
    s.state = running ? "running" : "stopped";
    s.backend = "counting";
    return s;
  }
  int starts = 0;
  int stops = 0;
  bool running = false;
  bool fail_start = false;
};

// Builds an engine around a CountingBackend. The engine owns the back end, so the raw pointer is
// valid only while `engine` holds a value.
struct EngineFixture {
  explicit EngineFixture(bool internal_audio = true) {
    auto owned = std::make_unique<CountingBackend>();
    // Taken before the move below, which leaves `owned` empty.
    backend = owned.get();
    engine.emplace(AudioConfig{}, std::move(owned), Capabilities{internal_audio});
  }
  CountingBackend* backend = nullptr;
  std::optional<AudioEngine> engine;
};

TEST(AudioEngine, StartAndStopAreIdempotent) {
  logging::ScopedLogCapture log;
  EngineFixture f;
  ASSERT_TRUE(f.engine->start());
  ASSERT_TRUE(f.engine->start());
  // The second start found the back end Running and returned success without a native call.
  EXPECT_EQ(f.backend->starts, 1);
  EXPECT_TRUE(log.contains("audio engine start: already running (idempotent)"));
  ASSERT_TRUE(f.engine->stop());
  ASSERT_TRUE(f.engine->stop());
  EXPECT_EQ(f.backend->stops, 1);
  EXPECT_TRUE(log.contains("audio engine stop: already stopped (idempotent)"));

  // The back end is stopped again by now, so this start does reach it, and its error text must
  // come back unchanged.
  f.backend->fail_start = true;
  auto failed = f.engine->start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no permission");
}

TEST(AudioEngine, InternalAudioOffRefusesStartButStatusAndStopWork) {
  EngineFixture f(false);
  auto refused = f.engine->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Internal Audio is not enabled in this build.");
  // The switch is tested before the back end is touched, hence no native start at all.
  EXPECT_EQ(f.backend->starts, 0);
  EXPECT_TRUE(f.engine->stop());
  const auto status = f.engine->status();
  EXPECT_FALSE(status.internal_audio_enabled);
  EXPECT_EQ(status.internal_audio_unavailable_reason, "Internal Audio is not enabled in this build.");
  // Nothing has set a codec, so this is the engine's default member value.
  EXPECT_EQ(status.wire_codec, "opus");
}

TEST(AudioBackendSelection, NamesAndFallback) {
  struct Case {
    const char* name;
    std::string_view backend;
    const char* log_line;
  };
  // Covers the empty name, mixed case, the short alias and an unknown name, which is logged in
  // lower case.
  const Case cases[] = {
      {"", "noop", "audio backend selected: noop"},
      {"NoOp", "noop", "audio backend selected: noop"},
      {"MacOS", kSystemAudioBackendName, "audio backend selected: macos-screencapturekit"},
      {"PulseAudio", "noop", "unknown audio backend 'pulseaudio', falling back to noop"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a line logged by an earlier case from satisfying this one.
    logging::ScopedLogCapture log;
    AudioConfig config;
    config.backend = c.name;
    auto backend = select_backend(config);
    EXPECT_EQ(backend->name(), c.backend) << c.name;
    EXPECT_TRUE(log.contains(c.log_line)) << c.name;
  }
}

TEST(NoopAudioBackend, StatusFollowsTheRunningFlag) {
  NoopAudioBackend noop(AudioConfig{});
  EXPECT_EQ(noop.status().message, "Noop backend is stopped. No audio is being captured.");
  ASSERT_TRUE(noop.start());
  const auto running = noop.status();
  EXPECT_EQ(running.state, "running");
  EXPECT_EQ(running.message, "Noop backend is running (no actual capture). Ready for Audio 2+.");
  // The format, rate and channel count come from the defaults of AudioConfig.
  EXPECT_EQ(running.sample_format, "pcm_f32");
  EXPECT_EQ(running.sample_rate, 48000u);
  EXPECT_EQ(running.channels, 2u);
  // The no-op status does not set capture_active, so it stays false even while the state is
  // "running".
  EXPECT_FALSE(running.capture_active);
}

TEST(PacketLoop, DropWarningIsRateLimitedWhileCountsStayExact) {
  logging::ScopedLogCapture log;
  auto clock = std::make_shared<base::ManualClock>();
  logging::RepeatCoalescer warnings(clock, kDropWarningInterval, 1);
  // The channel comes with a receiver. It is moved out and destroyed below, since while it lived
  // the packets would not count as dropped.
  auto channel = async::broadcast_channel<AudioMediaFrame>(kAudioFrameCapacity);
  auto tx = channel.first;
  { auto no_receiver = std::move(channel.second); }
  DeliveryGate gate;
  gate.set(true);
  AudioTransportStats stats;
  PacketLoopCounters counters;
  // 12 s of 20 ms ticks with nobody listening.
  for (int i = 0; i < 600; ++i) {
    // True means that the gate was open, not that anyone received the packet: every one of these
    // is dropped.
    EXPECT_TRUE(publish_through_gate(gate, {false, "x"}, stats, tx, counters, warnings));
    clock->advance(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(counters.dropped, 600u);
  EXPECT_EQ(stats.packets.load(), 600u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);  // at 0 s and at 10 s
  EXPECT_EQ(lines[0].message, "Audio packet dropped: no active receivers (total dropped: 1)");
  // With 20 ms ticks the clock reads 10 s at i = 500, which is the 501st drop. The loop ends
  // before 20 s, so no third line is due.
  EXPECT_EQ(lines[1].message, "Audio packet dropped: no active receivers (total dropped: 501)");
}

TEST(PacketLoop, PublishingThroughTheGateCountsEveryOutcome) {
  auto channel = async::broadcast_channel<AudioMediaFrame>(kAudioFrameCapacity);
  auto tx = channel.first;
  DeliveryGate gate;
  AudioTransportStats stats;
  PacketLoopCounters counters;
  logging::RepeatCoalescer warning(nullptr, kDropWarningInterval, 1);
  // Closed gate: nothing is counted.
  EXPECT_FALSE(publish_through_gate(gate, {false, "abc"}, stats, tx, counters, warning));
  EXPECT_EQ(stats.packets.load(), 0u);

  gate.set(true);
  EXPECT_TRUE(publish_through_gate(gate, {false, "abcd"}, stats, tx, counters, warning));
  EXPECT_EQ(counters.sent_bytes, 4u);  // the channel's own receiver took it
  { auto dropped_receiver = std::move(channel.second); }
  EXPECT_TRUE(publish_through_gate(gate, {false, "abcdef"}, stats, tx, counters, warning));
  EXPECT_EQ(counters.dropped, 1u);
  EXPECT_EQ(stats.packets.load(), 2u);
  // 4 bytes of "abcd" plus 6 of "abcdef": a dropped packet still counts here, while the "abc"
  // refused at the closed gate does not.
  EXPECT_EQ(stats.wire_bytes.load(), 10u);
  EXPECT_EQ(stats.payload_bytes.load(), 0u);
}

}  // namespace
}  // namespace virelant::audio
