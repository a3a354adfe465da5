/*
 * Drives the audio lifecycle end to end against the "noop" engine, checking what callers see:
 * results, status, gate and log. The fixture builds a fresh application state, and its helpers
 * take the same two steps as a real caller: ask for a generation, then run the operation for it on
 * the test's io_context until it finishes. The tests cover a plain start and stop, superseded and
 * refused operations, authority lost between admission and start, and shutdown both in time and
 * blocked.
 */
#include "server/media/audio/audio_lifecycle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/media/audio/audio_engine.hpp"
#include "server/media/audio/audio_setup.hpp"
#include "server/session/registration.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/test_support.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {
namespace {

namespace net = boost::asio;
using async::test_support::run_on_strand_until_done;

// gtest builds a new fixture for each test, so generations, gate and last error carry nothing over
// from one test to the next.
struct LifecycleFixture : ::testing::Test {
  LifecycleFixture() {
    session::install_live_state(state, session::PresenceConfig{});
    install_audio_state(*state, create_audio_engine("noop", audio_frame_broadcast()));
  }

  // A refused request comes back as the operation's own error, and operate is then not called at
  // all.
  AudioResult start(const CapturePermission& permission, AudioWireCodec codec = AudioWireCodec::PcmJson) {
    auto& lifecycle = *state->audio_lifecycle;
    auto generation = lifecycle.request(true);
    if (!generation) return std::unexpected(generation.error());
    return run_on_strand_until_done(
        io, lifecycle.operate(state, *generation, StartRequest{permission, codec}, false));
  }
  // A stop request yields a generation even during shutdown, so the result is dereferenced without
  // a test.
  AudioResult stop() {
    auto& lifecycle = *state->audio_lifecycle;
    const auto generation = *lifecycle.request(false);
    return run_on_strand_until_done(io, lifecycle.operate(state, generation, std::nullopt, false));
  }
  std::string pair_and_connect() {
    const auto session = create_session(*state);
    auto registered = session::register_connection(*state, session.token, true, std::nullopt, std::nullopt);
    EXPECT_TRUE(registered.has_value());
    return session.token;
  }

  net::io_context io;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(LifecycleFixture, LocalStartOpensDeliveryAndStopClosesIt) {
  // An empty session with token validation off is admitted although no connection was ever
  // registered.
  auto permission = CapturePermission::admit(*state, "", false, true);
  ASSERT_TRUE(permission);
  auto started = start(*permission);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->state, "running");
  EXPECT_EQ(started->wire_codec, "pcm_json");
  EXPECT_TRUE(state->audio_lifecycle->gate()->is_enabled());
  EXPECT_EQ(state->audio_lifecycle->status(*state).state, "running");

  // A repeated start joins the running one.
  EXPECT_EQ(*state->audio_lifecycle->request(true), *state->audio_lifecycle->request(true));

  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_FALSE(state->audio_lifecycle->gate()->is_enabled());
}

TEST_F(LifecycleFixture, SupersededAndShuttingDownOperations) {
  auto& lifecycle = *state->audio_lifecycle;
  // The second stop request takes a newer generation, so the first one is already stale when it is
  // operated below.
  const auto first = *lifecycle.request(false);
  (void)lifecycle.request(false);
  auto superseded = run_on_strand_until_done(io, lifecycle.operate(state, first, std::nullopt, false));
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error(), "Audio operation was superseded");

  lifecycle.begin_shutdown();
  auto refused = lifecycle.request(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Audio is shutting down");
  // The stop request itself still succeeds after begin_shutdown; operate refuses it because the
  // for_shutdown flag is false.
  auto waiting =
      run_on_strand_until_done(io, lifecycle.operate(state, *lifecycle.request(false), std::nullopt, false));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "Audio is shutting down");
  // The shutdown form still runs.
  auto final_stop =
      run_on_strand_until_done(io, lifecycle.operate(state, *lifecycle.request(false), std::nullopt, true));
  EXPECT_TRUE(final_stop);
  // And nobody is admitted any more.
  auto admitted = CapturePermission::admit(*state, "", false, false);
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error(), "Audio control authority was revoked");
}

TEST_F(LifecycleFixture, OnlyTheAdminsOwnConnectionMayStart) {
  // Both sessions are made by the same call, so only the order separates them: the first one
  // paired is the Admin.
  const std::string admin = pair_and_connect();
  const std::string viewer = pair_and_connect();
  auto refused = CapturePermission::admit(*state, viewer, true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Audio control authority was revoked");

  auto permission = CapturePermission::admit(*state, admin, true, true);
  ASSERT_TRUE(permission);
  // The Admin reconnects between admission and the native start.
  ASSERT_TRUE(session::lock_roster(*state)->add_session(admin, std::nullopt));
  // The permission still carries the registration id of the replaced connection, so the start
  // fails even though the session is the Admin's.
  auto started = start(*permission);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Audio Start authority was revoked");
  // The error of the latest operation shows while delivery is closed.
  const auto status = state->audio_lifecycle->status(*state);
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.last_error, "Audio Start authority was revoked");

  // Admitting again picks up the new connection's id, and the successful start then clears the
  // stored error.
  auto fresh = CapturePermission::admit(*state, admin, true, true);
  ASSERT_TRUE(fresh);
  auto restarted = start(*fresh);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_FALSE(state->audio_lifecycle->status(*state).last_error);
}

TEST_F(LifecycleFixture, RunningWithClosedGateShowsThePendingTransition) {
  {
    // Starting the engine directly bypasses the lifecycle, so the gate stays closed while the
    // engine runs. The block releases the engine lock before status is read.
    auto engine = state->audio_engine->lock();
    ASSERT_TRUE(engine->start());
  }
  const auto status = state->audio_lifecycle->status(*state);
  EXPECT_EQ(status.state, "running");
  EXPECT_FALSE(status.capture_active);
  EXPECT_EQ(status.message, "Audio capture transition is pending; delivery is disabled.");
}

TEST_F(LifecycleFixture, ShutdownStopsCaptureAndLogsNothingWhenAllEndsInTime) {
  auto permission = CapturePermission::admit(*state, "", false, true);
  ASSERT_TRUE(permission);
  ASSERT_TRUE(start(*permission));
  // The capture begins after the start, so only lines logged from here on are checked.
  logging::ScopedLogCapture log;
  run_on_strand_until_done(io, state->audio_lifecycle->shutdown(state));
  EXPECT_FALSE(log.contains("Audio shutdown: "));
  EXPECT_EQ(state->audio_engine->lock()->status().state, "stopped");
}

TEST_F(LifecycleFixture, AHungNativeStopBoundsTheShutdown) {
  logging::ScopedLogCapture log;
  // The native stop blocks on the engine until a plain thread lets it go,
  // well after the (shortened) limit.
  std::promise<void> held;
  std::thread releaser([this, &held] {
    auto engine = state->audio_engine->lock();
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  });
  // Waiting here makes sure the releaser holds the engine lock before shutdown begins; otherwise
  // the stop could get in first and finish in time.
  held.get_future().wait();
  // The lock is held for 600 ms and the stop may take 200 ms, so the shutdown gives up about 400
  // ms before the engine is free.
  run_on_strand_until_done(io, state->audio_lifecycle->shutdown(state, std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(200)));
  // The thread refers to the local promise and the fixture, so it must end before the test body
  // does.
  releaser.join();
  // The text is a fixed constant, so it names 5 seconds whatever limit was passed.
  EXPECT_TRUE(
      log.contains("Audio shutdown: Audio native shutdown exceeded 5 seconds; publication remains fenced"));
  EXPECT_FALSE(state->audio_lifecycle->gate()->is_enabled());
}

}  // namespace
}  // namespace virelant::audio
