// The order of the shutdown request when a signal starts it: whoever wakes on
// the shared signal (the listeners, then the shutdown sequence) must find the
// audio and input lifecycles already shutting down, so that a late repeat of
// their steps can never overtake the sequence's audio stop.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "platform/input/fake_input_synthesizer.hpp"
#include "server/agent/shutdown.hpp"
#include "server/core/app_state.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/device/native_input_backend.hpp"
#include "server/media/audio/audio_engine.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/media/audio/audio_setup.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/test_support.hpp"
#include "shared/log/log.hpp"

namespace virelant::agent::shutdown {
namespace {

namespace net = boost::asio;
using device::input::lifecycle::InputLifecycle;

std::shared_ptr<AppState> agent_state() {
  auto state = std::make_shared<AppState>();
  session::install_live_state(state, session::PresenceConfig{});
  audio::install_audio_state(*state, audio::create_audio_engine("noop", audio::audio_frame_broadcast()));
  state->input_backend =
      *device::input::create_input_backend(std::make_shared<media::InputBackendMetrics>(),
                                           std::make_unique<platform::input::FakeInputSynthesizer>());
  return state;
}

// What the first waker of the shared signal found.
struct Seen {
  bool woke = false;
  bool audio_shutting_down = false;
  bool input_shutting_down = false;
};

TEST(ShutdownOrder, ASignalSetsTheSharedSignalOnlyAfterTheAudioAndInputSteps) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    logging::ScopedLogCapture logs;
    net::io_context io;
    auto state = agent_state();
    auto [tx, rx] = async::watch_channel(false);
    Seen seen;

    // Subscribed before the signal task, so it is woken first: the shutdown
    // sequence as it runs on the listener's return, with its audio step.
    auto sequence = [&seen, state, rx = rx]() -> net::awaitable<void> {
      co_await async::wait_until_true(rx);
      seen.woke = true;
      seen.audio_shutting_down = state->audio_lifecycle->shutdown_signalled();
      const auto input = InputLifecycle::existing(*state);
      seen.input_shutting_down = input && input->shutting_down();
      co_await state->audio_lifecycle->shutdown(state);
    };
    net::co_spawn(net::make_strand(io), sequence(), net::detached);
    auto signals = register_shutdown_signals(io.get_executor(), tx);
    net::co_spawn(net::make_strand(io), signal_task(signals, rx, tx, state), net::detached);
    io.poll();  // both now wait

    ASSERT_EQ(::raise(signal), 0);
    async::test_support::run_io(io);

    EXPECT_TRUE(seen.woke);
    EXPECT_TRUE(seen.audio_shutting_down) << "the signal was visible before audio refused new work";
    EXPECT_TRUE(seen.input_shutting_down) << "the signal was visible before input was shutting down";
    for (const auto& line : logs.lines()) EXPECT_NE(line.level, logging::Level::Error) << line.message;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
}

TEST(ShutdownOrder, AStopRaisedElsewhereGetsTheRequestFromTheSignalTask) {
  // A launch pipe raises only the signal.
  logging::ScopedLogCapture logs;
  net::io_context io;
  auto state = agent_state();
  auto [tx, rx] = async::watch_channel(false);
  auto signals = register_shutdown_signals(io.get_executor(), tx);
  net::co_spawn(net::make_strand(io), signal_task(signals, rx, tx, state), net::detached);
  io.poll();

  tx.send(true);
  async::test_support::run_io(io);

  EXPECT_TRUE(state->audio_lifecycle->shutdown_signalled());
  const auto input = InputLifecycle::existing(*state);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->shutting_down());
  for (const auto& line : logs.lines()) EXPECT_NE(line.level, logging::Level::Error) << line.message;
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

TEST(ShutdownOrder, ASignalDuringTheStartRaisesTheSignalAndTheStopDescriptorAtOnce) {
  // Before the state exists only the signal can be raised; once it is
  // attached, the whole request is made.
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "state attached" : "no state yet");
    logging::ScopedLogCapture logs;
    net::io_context io;
    auto state = agent_state();
    auto [tx, rx] = async::watch_channel(false);
    auto signals = register_shutdown_signals(io.get_executor(), tx);
    if (attached) attach_state(*signals, state);
    io.poll();

    ASSERT_EQ(::raise(SIGTERM), 0);
    // The Ctrl+C handler still waits, so the run time never runs out of work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rx.borrow() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(10));
    }

    EXPECT_TRUE(rx.borrow());
    EXPECT_EQ(state->audio_lifecycle->shutdown_signalled(), attached);
    pollfd stop{stop_requested_descriptor(*signals), POLLIN, 0};
    EXPECT_EQ(::poll(&stop, 1, 0), 1) << "the stop descriptor is not readable";
    // Without the sets the run time can finish what the request started.
    signals.reset();
    async::test_support::run_io(io);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
}

}  // namespace
}  // namespace virelant::agent::shutdown
