/*
 * Drives native input from a Viewer message to the recorded key or button event, and checks who
 * may press and when held input is let go. The fixture registers two sessions and makes one the
 * Controller; send() pushes a message through dispatch and finish_connection() runs the disconnect
 * path, both driving the shared io_context until the work is done. The last two tests skip
 * dispatch and call AuthorizedBackend with a hand-built Owner. Events pile up in the fake
 * synthesizer across calls, so expected lists include earlier presses unless a test clears them.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/input/fake_input_synthesizer.hpp"
#include "server/core/app_state.hpp"
#include "server/device/authorized_backend.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/device/native_input_backend.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/test_support.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input {
namespace {

using platform::input::FakeInputSynthesizer;
using Events = std::vector<std::string>;

session::InputMessage msg(std::string type) {
  session::InputMessage m;
  m.type = std::move(type);
  return m;
}

class InputLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session::install_live_state(state_, session::PresenceConfig{});
    auto synth = std::make_unique<FakeInputSynthesizer>();
    // Taken before the unique_ptr is moved into the back end, because synth is null afterwards.
    synth_ = synth.get();
    state_->input_backend =
        *create_input_backend(std::make_shared<media::InputBackendMetrics>(), std::move(synth));
    controller_ = add("controller");
    idle_ = add("idle");
    session::lock_roster(*state_)->controller_session_id = "controller";
  }
  std::uint64_t add(const std::string& key) {
    return *session::lock_roster(*state_)->add_session(key, std::nullopt);
  }

  // The coroutine reaches m, ox and token through references held by the lambda, so it must finish
  // before this function returns; run_until_done ensures that.
  void send(const std::string& token, std::uint64_t id, session::InputMessage m, std::int32_t ox = 0) {
    auto run = [&]() -> boost::asio::awaitable<void> {
      co_await lifecycle::dispatch(state_, token, id, std::move(m), std::nullopt, conn_, limits_, false, ox,
                                   0);
      // The lifecycle is created on first use, so the no-op sleep can be installed only after a
      // dispatch and takes effect for later messages.
      if (auto lc = lifecycle::InputLifecycle::existing(*state_)) lc->execution_options.sleep = [](auto) {};
    };
    async::test_support::run_until_done(io_, run());
  }
  void finish_connection(std::uint64_t id) {
    async::test_support::run_on_strand_until_done(io_,
                                                  lifecycle::InputLifecycle::finish_connection(state_, id));
  }
  // The shared pointer is copied out while the roster temporary is alive, so callers can revoke
  // without holding the roster lock.
  std::shared_ptr<session::ConnectionAuthority> authority(const std::string& key) {
    return session::lock_roster(*state_)->find(key)->authority;
  }

  // Declared first and so destroyed last: state_, whose lifecycle may hold an executor of this
  // context, goes before it.
  boost::asio::io_context io_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  FakeInputSynthesizer* synth_ = nullptr;
  std::uint64_t controller_ = 0, idle_ = 0;
  // Shared by all sends of a test, so rate admission carries over from one message to the next.
  rate::ConnState conn_;
  rate::RateLimits limits_;
};

TEST_F(InputLifecycleTest, OnlyTheControllerMovesThePointerThroughTheDisplayOrigin) {
  auto move = msg("mousemove");
  move.x = 10.7;
  move.y = 20.2;
  send("idle", idle_, move);
  EXPECT_TRUE(synth_->events().empty());
  // 10.7 is cut to 10 and moved by the origin, 10 - 1440 = -1430; 20.2 becomes 20 with origin 0.
  send("controller", controller_, move, -1440);
  EXPECT_EQ(synth_->events(), Events{"move -1430,20"});
}

TEST_F(InputLifecycleTest, HeldShiftIsReleasedOnDisconnectAndRevocation) {
  auto shift = msg("keydown");
  shift.key = "Shift";
  send("controller", controller_, shift);
  EXPECT_EQ(synth_->events(), Events{"key Shift press"});
  finish_connection(idle_);  // another connection's cleanup leaves live holdings alone
  EXPECT_EQ(synth_->events().size(), 1u);
  finish_connection(controller_);
  EXPECT_EQ(synth_->events().back(), "key Shift release");

  synth_->clear();
  // The disconnect cleanup released the key but left the session in the roster with a live
  // authority, so the same connection can press again.
  send("controller", controller_, shift);
  authority("controller")->revoke_with_scope(false);  // requests the background cleanup
  async::test_support::run_io(io_);
  EXPECT_EQ(synth_->events(), (Events{"key Shift press", "key Shift release"}));
}

TEST_F(InputLifecycleTest, NewControllerFirstReleasesThePreviousControllersKeys) {
  auto shift = msg("keydown");
  shift.key = "Shift";
  send("controller", controller_, shift);
  // Makes the old owner stale without revoking its connection, as in a handover of control.
  authority("controller")->invalidate_role_work();
  session::lock_roster(*state_)->controller_session_id = "idle";
  auto a = msg("keydown");
  a.key = "a";
  send("idle", idle_, a);
  const Events events = synth_->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], "key Shift release");
  EXPECT_EQ(events.back(), "key char(a) press");
}

TEST_F(InputLifecycleTest, ShutdownReleasesEverythingAndRefusesInput) {
  auto down = msg("mouseDown");
  send("controller", controller_, down);
  async::test_support::run_on_strand_until_done(io_, lifecycle::InputLifecycle::finish_shutdown(state_));
  EXPECT_EQ(synth_->events(), (Events{"button left press", "button left release"}));
  auto move = msg("mousemove");
  move.x = 1;
  move.y = 1;
  send("controller", controller_, move);
  EXPECT_EQ(synth_->events().size(), 2u);
}

TEST_F(InputLifecycleTest, AuthorizedCombinationsAndDragModifiers) {
  auto lc = lifecycle::InputLifecycle::get_or_create(*state_, io_.get_executor());
  auto auth = authority("controller");
  lifecycle::Owner owner{auth, std::make_shared<std::atomic<bool>>(false), controller_, 0};
  lifecycle::AuthorizedBackend b(*lc, *state_, "controller", owner, false);
  // The repeated Shift is pressed and released once, and the release follows that of the main key.
  const backend::Modifier twice_shift[] = {backend::Modifier::Shift, backend::Modifier::Shift};
  ASSERT_TRUE(b.key_combo("a", twice_shift));
  EXPECT_EQ(synth_->events(),
            (Events{"key Shift press", "key char(a) press", "key char(a) release", "key Shift release"}));
  EXPECT_EQ(b.key_combo("Fn", {}).error(), "Fn is a modifier only");

  synth_->clear();
  const backend::Modifier meta[] = {backend::Modifier::Meta};
  ASSERT_TRUE(b.mouse_down_with_modifiers(backend::MouseButton::Right, meta));
  ASSERT_TRUE(b.mouse_up(backend::MouseButton::Right));
  EXPECT_EQ(synth_->events(), (Events{"key Command press", "button right press", "button right release",
                                      "key Command release"}));
  EXPECT_TRUE(lc->held().keys.empty());

  // After revocation a press fails; a release of this connection's key still runs.
  synth_->clear();
  ASSERT_TRUE(b.key_down("Shift"));
  auth->revoke_with_scope(false);
  EXPECT_EQ(b.key_down("a").error(), "input authority revoked");
  ASSERT_TRUE(b.key_up("Shift"));
  // io_ is not run after the revocation, so this release comes from key_up and not from the
  // background cleanup.
  EXPECT_EQ(synth_->events(), (Events{"key Shift press", "key Shift release"}));
}

TEST_F(InputLifecycleTest, FailedNativeCallReleasesHeldKeys) {
  auto lc = lifecycle::InputLifecycle::get_or_create(*state_, io_.get_executor());
  lifecycle::Owner owner{authority("controller"), std::make_shared<std::atomic<bool>>(false), controller_, 0};
  lifecycle::AuthorizedBackend b(*lc, *state_, "controller", owner, false);
  ASSERT_TRUE(b.key_down("Shift"));
  synth_->fail_when("text");
  logging::ScopedLogCapture capture;
  // The error is a fixed text, so the typed words reach neither the caller nor the log.
  EXPECT_EQ(b.text("secret words").error(), "native input operation failed");
  EXPECT_EQ(synth_->events().back(), "key Shift release");
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace virelant::device::input
