// The audio packet loop only runs while capture is started: with the
// delivery gate closed it schedules nothing at all, a start wakes it, and a
// stop sends it back to sleep.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "server/core/app_state.hpp"
#include "server/media/audio/audio_engine.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/media/audio/audio_setup.hpp"
#include "server/media/audio/packet_loop.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/test_support.hpp"

namespace virelant::audio {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// Handlers the run time ran in `span`: a ticking loop runs one per tick.
std::size_t handlers_run_within(net::io_context& io, std::chrono::milliseconds span) {
  io.restart();
  return io.run_for(span);
}

// Runs `io` until the operation has its result; the loop keeps `io` busy.
AudioResult run_to_end(net::io_context& io, net::awaitable<AudioResult> operation) {
  auto result = net::co_spawn(net::make_strand(io), std::move(operation), net::use_future);
  for (int i = 0; i < 500 && result.wait_for(0s) != std::future_status::ready; ++i)
    handlers_run_within(io, 20ms);
  return async::test_support::take(result);
}

TEST(AudioPacketLoop, DoesNotTickWhileCaptureIsStopped) {
  net::io_context io;
  auto state = std::make_shared<AppState>();
  session::install_live_state(state, session::PresenceConfig{});
  install_audio_state(*state, create_audio_engine("noop", audio_frame_broadcast()));
  auto stats = std::make_shared<AudioTransportStats>();
  auto [shutdown_tx, shutdown_rx] = async::watch_channel(false);
  net::co_spawn(net::make_strand(io), audio_packet_loop(state, state->audio_frames, stats, shutdown_rx),
                net::detached);
  io.poll();

  EXPECT_EQ(handlers_run_within(io, 200ms), 0u) << "the loop ticks with capture stopped";

  // A start opens the gate: silence packets follow.
  auto listener = state->audio_frames.subscribe();
  auto& lifecycle = *state->audio_lifecycle;
  auto permission = CapturePermission::admit(*state, "", false, true);
  ASSERT_TRUE(permission);
  const auto started_generation = *lifecycle.request(true);
  auto started = run_to_end(io, lifecycle.operate(state, started_generation,
                                                  StartRequest{*permission, AudioWireCodec::PcmJson}, false));
  ASSERT_TRUE(started) << started.error();
  bool received = false;
  for (int i = 0; i < 250 && !received; ++i) {
    handlers_run_within(io, 20ms);
    received = listener.try_recv().has_value();
  }
  EXPECT_TRUE(received) << "no silence packet after the start";

  // A stop closes it again; after the tick in flight, nothing runs.
  const auto stopped_generation = *lifecycle.request(false);
  auto stopped = run_to_end(io, lifecycle.operate(state, stopped_generation, std::nullopt, false));
  ASSERT_TRUE(stopped) << stopped.error();
  handlers_run_within(io, 100ms);
  EXPECT_EQ(handlers_run_within(io, 200ms), 0u) << "the loop ticks after the stop";

  // The next capture's packets count from 1 again, however quickly the
  // stop put the loop to sleep.
  for (auto old = listener.try_recv(); old || old.is_lagged(); old = listener.try_recv()) {
  }
  const auto restarted_generation = *lifecycle.request(true);
  auto restarted =
      run_to_end(io, lifecycle.operate(state, restarted_generation,
                                       StartRequest{*permission, AudioWireCodec::PcmJson}, false));
  ASSERT_TRUE(restarted) << restarted.error();
  std::optional<std::uint64_t> first_sequence;
  for (int i = 0; i < 250 && !first_sequence; ++i) {
    handlers_run_within(io, 20ms);
    if (auto frame = listener.try_recv(); frame && !frame->binary) {
      first_sequence = nlohmann::json::parse(frame->data).at("sequence").get<std::uint64_t>();
    }
  }
  EXPECT_EQ(first_sequence, std::optional<std::uint64_t>(1));

  // The shutdown signal still ends the sleeping loop.
  shutdown_tx.send(true);
  handlers_run_within(io, 100ms);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace virelant::audio
