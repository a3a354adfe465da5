/*
 * Checks what the shutdown request does to held input, using a live state whose input back end is
 * a fake synthesizer that records events. The fixture makes the request twice inside a coroutine,
 * because the release of held keys is a task on that run time. The tests then compare the recorded
 * events and count captured error lines. A last test, outside the fixture, builds an input
 * lifecycle with no run time and expects the error to be logged.
 */
#include "server/agent/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/input/fake_input_synthesizer.hpp"
#include "server/core/app_state.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/device/native_input_backend.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/test_support.hpp"
#include "shared/log/log.hpp"

namespace virelant::agent::shutdown {
namespace {

using device::input::lifecycle::InputLifecycle;

class ShutdownRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    session::install_live_state(state_, session::PresenceConfig{});
    auto synth = std::make_unique<platform::input::FakeInputSynthesizer>();
    // Taken before the move below: the back end then owns the synthesizer, and this pointer is
    // only for reading its events while state_ keeps the back end.
    synth_ = synth.get();
    state_->input_backend = *device::input::create_input_backend(
        std::make_shared<media::InputBackendMetrics>(), std::move(synth));
  }

  // The request as the signal task and the shutdown sequence make it: twice,
  // on the run time.
  void request_twice() {
    auto [tx, rx] = async::watch_channel(false);
    // Named, not a temporary: the coroutine reads its captures through this closure, which must
    // live until run_until_done returns.
    auto run = [&, tx]() -> boost::asio::awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      request_shutdown(state_.get(), tx, executor);
      request_shutdown(state_.get(), tx, executor);
    };
    async::test_support::run_until_done(io_, run());
    EXPECT_TRUE(rx.borrow());
  }

  static std::size_t errors(const logging::ScopedLogCapture& logs) {
    std::size_t n = 0;
    for (const auto& l : logs.lines()) n += l.level == logging::Level::Error;
    return n;
  }

  // Declared before state_, so it is destroyed after the fixture's reference to the state.
  boost::asio::io_context io_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  platform::input::FakeInputSynthesizer* synth_ = nullptr;
};

TEST_F(ShutdownRequest, AnAgentThatNeverReceivedInputStopsWithoutErrorLines) {
  logging::ScopedLogCapture logs;
  request_twice();
  auto lc = InputLifecycle::existing(*state_);
  ASSERT_TRUE(lc);
  EXPECT_TRUE(lc->shutting_down());
  // Later requests (receiver guards ending) still find a run time.
  lc->request_cleanup();
  // Runs what the late cleanup queued, so that an error from it would be in the log before the
  // count.
  async::test_support::run_io(io_);
  EXPECT_EQ(errors(logs), 0u);
  EXPECT_TRUE(synth_->events().empty());
}

TEST_F(ShutdownRequest, HeldKeysAreReleasedByTheRequestItself) {
  // A key held by an owner that is still live: only shutting down releases it.
  const auto id = *session::lock_roster(*state_)->add_session("controller", std::nullopt);
  session::lock_roster(*state_)->controller_session_id = "controller";
  session::InputMessage shift;
  shift.type = "keydown";
  shift.key = "Shift";
  device::input::rate::ConnState conn;
  async::test_support::run_until_done(
      io_, device::input::lifecycle::dispatch(state_, "controller", id, shift, std::nullopt, conn, {}, false,
                                              0, 0));
  ASSERT_EQ(synth_->events(), std::vector<std::string>{"key Shift press"});

  // Capture starts after the key press, so only lines logged from the request on are counted.
  logging::ScopedLogCapture logs;
  request_twice();
  EXPECT_EQ(synth_->events().back(), "key Shift release");
  EXPECT_EQ(errors(logs), 0u);
}

TEST(InputLifecycleWithoutRunTime, ARequestThatCannotStartATaskIsStillAnError) {
  logging::ScopedLogCapture logs;
  auto lc = std::make_shared<InputLifecycle>(nullptr, std::nullopt);
  lc->request_cleanup();
  EXPECT_TRUE(logs.contains("Native input cleanup unavailable: no asynchronous run time is present"));
}

}  // namespace
}  // namespace virelant::agent::shutdown
