/*
 * Feeds JSON messages through `dispatch_viewer_message` and checks what becomes of them: roster
 * roles, stream signals, broadcasts, replies and log lines. The fixture builds a live state with
 * three sessions, and `connection` makes a connection for one of them whose reply queue the
 * fixture keeps. `dispatch` runs a message to its end on the fixture's own `io_context`, so
 * results can be checked right after it. The roster lock must be free at that moment, which is why
 * tests read the roster inside short blocks.
 */
#include "server/live/viewer_dispatch.hpp"

#include <gtest/gtest.h>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/live/caret.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/test_support.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

// Three connections with real session tokens: the first is the Admin, the
// second the Controller, the third idle.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Refusals are coalesced process-wide: each test starts with none seen.
    logging::flush_client_lines();
    // The live state comes first because the roster locked below belongs to it.
    session::install_live_state(state_, session::PresenceConfig{});
    // A fresh channel gives the tests a frame watch of their own to subscribe to.
    state_->latest_frame = media::frame_watch_channel().first;
    for (auto* key : {&admin_, &controller_, &idle_}) *key = create_session(*state_).token;
    // Held to the end of `SetUp`, so the three sessions join and control is taken in one step. The
    // ids are stored in the same order as the keys: 0 Admin, 1 Controller, 2 idle.
    auto roster = session::lock_roster(*state_);
    for (const auto* key : {&admin_, &controller_, &idle_})
      ids_.push_back(*roster->add_session(*key, std::nullopt));
    ASSERT_TRUE(roster->take_vacant_control(controller_));
  }

  // `index` must be the key's place in `ids_`, or the connection would carry another session's id.
  // Keeping the receiver in `replies_` holds the queue open, and `replies_.back()` belongs to the
  // connection made last. Replies and stream control share one waker, and the stream starts at
  // quality 85.
  std::unique_ptr<ViewerConnection> connection(const std::string& key, std::size_t index) {
    auto queue = async::bounded_channel<std::string>(8);
    replies_.push_back(std::move(queue.second));
    auto waker = std::make_shared<session::ConnectionWaker>();
    return std::make_unique<ViewerConnection>(
        state_, key, ids_[index], true, device::input::rate::RateLimits{},
        ReplySender(std::move(queue.first), waker), std::make_shared<ViewerStreamControl>(85, waker));
  }

  void dispatch(ViewerConnection& conn, std::string_view text) {
    async::test_support::run_until_done(
        io_, dispatch_viewer_message(conn, text, std::chrono::steady_clock::now()));
  }

  // Takes the roster lock itself, so call it with no guard held. The key must still be in the
  // roster, as the result of `find` is used unchecked.
  std::string public_id(const std::string& key) {
    auto roster = session::lock_roster(*state_);
    return roster->find(key)->public_id;
  }

  boost::asio::io_context io_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::string admin_, controller_, idle_;
  std::vector<std::uint64_t> ids_;
  std::vector<async::ChannelReceiver<std::string>> replies_;
};

// The rows build on each other, since one connection keeps its preferences throughout. Quality 90
// is cut to the 85 already stored and wakes nobody; 10 is raised to 65 and does. Width 20000
// becomes 16384, so sending it again changes nothing.
TEST_F(DispatchTest, StreamPrefsAreClampedAndOnlyChangesWakeTheSender) {
  auto conn = connection(idle_, 2);
  auto wake = conn->stream->subscribe_wake();
  logging::ScopedLogCapture logs;
  struct Case {
    const char* message;
    std::uint32_t width, height;
    std::uint8_t quality;
    bool wakes;
  };
  const Case cases[] = {
      {R"({"type":"set_stream_prefs","quality":90})", 0, 0, 85, false},  // 85 was already stored
      {R"({"type":"set_stream_prefs","quality":10})", 0, 0, 65, true},
      {R"({"type":"set_stream_prefs","width":20000,"height":720})", 16384, 720, 65, true},
      {R"({"type":"set_stream_prefs","width":20000})", 16384, 720, 65, false},
      {R"({"type":"set_stream_prefs","quality":-1})", 16384, 720, 65, false},  // refused by the parser
  };
  for (const auto& c : cases) {
    dispatch(*conn, c.message);
    const auto prefs = conn->stream->prefs();
    EXPECT_EQ(prefs, (media::ClientStreamPrefs{c.width, c.height, c.quality})) << c.message;
    EXPECT_EQ(wake.has_changed(), c.wakes) << c.message;
    // Clears the mark so that the next row is judged on its own message.
    wake.mark_unchanged();
  }
  EXPECT_TRUE(logs.contains("Stream prefs updated: 16384x720 quality=65"));
}

// The first acknowledgement has no generation and must leave the watch untouched; the second must
// publish 7.
TEST_F(DispatchTest, AcknowledgementsAndResetReachTheSender) {
  auto conn = connection(idle_, 2);
  auto displayed = conn->stream->subscribe_displayed();
  auto frames = state_->latest_frame.subscribe();
  dispatch(*conn, R"({"type":"image_update_displayed"})");
  EXPECT_FALSE(displayed.has_changed());
  dispatch(*conn, R"({"type":"image_update_displayed","generation":7})");
  EXPECT_TRUE(displayed.has_changed());
  EXPECT_EQ(displayed.borrow(), 7u);

  // Shows that acknowledgements did not touch the frame watch, so the change seen after the reset
  // comes from the reset.
  EXPECT_FALSE(frames.has_changed());
  dispatch(*conn, R"({"type":"image_update_reset"})");
  EXPECT_TRUE(conn->stream->take_reset());
  EXPECT_TRUE(frames.has_changed());  // senders wake on a still screen
}

TEST_F(DispatchTest, KickInvalidatesTheTokenAndAnnouncesPresenceThenKick) {
  // Subscribed before any message is sent, so a broadcast caused by a refusal would show up in the
  // emptiness check below.
  auto events = state_->viewer_events.subscribe();
  auto admin = connection(admin_, 0);
  auto idle = connection(idle_, 2);
  const auto target = public_id(controller_);
  logging::ScopedLogCapture logs;

  // The target is a real session, so the sender's role is the sole ground for refusal.
  dispatch(*idle, R"({"type":"kick_session","targetSessionId":")" + target + "\"}");
  EXPECT_TRUE(logs.contains("Rejected kick_session from non-admin"));
  dispatch(*admin, R"({"type":"kick_session","targetSessionId":""})");
  EXPECT_TRUE(logs.contains("Rejected kick_session: missing targetSessionId"));
  dispatch(*admin, R"({"type":"kick_session","targetSessionId":"nobody"})");
  EXPECT_TRUE(logs.contains("Rejected kick_session: unknown target session"));
  EXPECT_TRUE(events.try_recv().is_empty());  // refusals send nothing

  // The token has to work beforehand, or its failure after the kick would prove nothing.
  ASSERT_TRUE(validate_session(controller_, *state_));
  dispatch(*admin, R"({"type":"kick_session","targetSessionId":")" + target + "\"}");
  EXPECT_FALSE(validate_session(controller_, *state_));
  EXPECT_TRUE(validate_session(admin_, *state_));
  auto presence = events.try_recv();
  ASSERT_TRUE(presence.has_value());
  EXPECT_NE(presence->find("\"presence_update\""), std::string::npos);
  // The kicked session's public id is gone from the presence message, which shows that the roster
  // changed before the broadcast.
  EXPECT_EQ(presence->find(target), std::string::npos);
  auto kicked = events.try_recv();
  ASSERT_TRUE(kicked.has_value());
  EXPECT_EQ(*kicked, R"({"targetSessionId":")" + target + R"(","type":"session_kicked"})");
}

// Control travels from the Controller to the idle session by request and approval, and back by
// release and request. Each step relies on the roster the previous one left.
TEST_F(DispatchTest, ControlRequestsAndDecisions) {
  auto admin = connection(admin_, 0);
  auto ctl = connection(controller_, 1);
  auto idle = connection(idle_, 2);
  logging::ScopedLogCapture logs;

  dispatch(*idle, R"({"type":"request_control"})");  // a Controller exists: a pending request
  {
    // The block frees the lock before the next `dispatch`, which locks the roster itself.
    auto roster = session::lock_roster(*state_);
    EXPECT_TRUE(roster->has_pending(idle_));
  }
  // The target "x" need not exist: the Admin check refuses before any target is looked up.
  dispatch(*idle, R"({"type":"deny_control_request","targetSessionId":"x"})");
  EXPECT_TRUE(logs.contains("Rejected deny_control_request from non-admin"));
  dispatch(*admin, R"({"type":"approve_control_request","targetSessionId":")" + public_id(idle_) + "\"}");
  {
    auto roster = session::lock_roster(*state_);
    EXPECT_TRUE(roster->is_controller(idle_));
  }
  // The approval took control away from this connection, so it has nothing left to release.
  dispatch(*ctl, R"({"type":"release_control"})");
  EXPECT_TRUE(logs.contains("Rejected release_control: "));
  dispatch(*idle, R"({"type":"release_control"})");
  dispatch(*ctl, R"({"type":"request_control"})");  // vacant again: granted at once
  // No dispatch follows, so this guard may live to the end of the test.
  auto roster = session::lock_roster(*state_);
  EXPECT_TRUE(roster->is_controller(controller_));
}

// Covers the role check first, then the token rules, then which stop message ends a watch.
TEST_F(DispatchTest, PointerAndCaretMessagesOnlyFromTheController) {
  auto idle = connection(idle_, 2);
  auto ctl = connection(controller_, 1);
  logging::ScopedLogCapture logs;
  std::string label;
  {
    auto roster = session::lock_roster(*state_);
    label = *roster->get_session_label(idle_);
  }
  dispatch(*idle, R"({"type":"mousemove","x":1,"y":2})");
  EXPECT_TRUE(logs.contains("Rejected mousemove from session \"" + label + "\": not controller"));
  dispatch(*idle, R"({"type":"caret_watch_start","watchToken":"t"})");
  EXPECT_EQ(idle->caret, nullptr);
  // This type is not reserved for the Controller, so it passes the role check even from an idle
  // session.
  dispatch(*idle, R"({"type":"no_such_type"})");  // passed on; no refusal logged
  EXPECT_FALSE(logs.contains("Rejected no_such_type"));

  // One token per rule: a blank inside, an empty one, and a run of x beyond the 64-byte limit. The
  // values carry their own JSON quotes because they are pasted in as they are.
  for (const char* bad : {R"("has space")", R"("")",
                          "\""
                          "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                          "\""}) {
    dispatch(*ctl, std::string(R"({"type":"caret_watch_start","watchToken":)") + bad + "}");
    EXPECT_EQ(ctl->caret, nullptr) << bad;
  }
  dispatch(*ctl, R"({"type":"caret_watch_start","watchToken":"w1"})");
  ASSERT_NE(ctl->caret, nullptr);
  EXPECT_EQ(ctl->caret->token(), "w1");
  // A stop with another token must leave the watch for "w1" running; the matching one then ends
  // it.
  dispatch(*ctl, R"({"type":"caret_watch_stop","watchToken":"other"})");
  EXPECT_NE(ctl->caret, nullptr);
  dispatch(*ctl, R"({"type":"caret_watch_stop","watchToken":"w1"})");
  EXPECT_EQ(ctl->caret, nullptr);
}

TEST_F(DispatchTest, ClipboardRefusalsAnswerOnlyTheWriter) {
  auto ctl = connection(controller_, 1);
  dispatch(*ctl, R"({"type":"clipboard_set"})");
  auto reply = replies_.back().try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"code":"malformed","message":"Missing text","type":"clipboard_error"})");
  // The clipboard interval (50 ms by default) refuses a second write at once.
  ctl->conn_state.check_rate(device::input::rate::RateLimitCategory::Clipboard, ctl->limits);
  // The direct `check_rate` call above has used up the interval, so this write is refused before
  // it gets to the clipboard. The earlier message without text had not counted, as it was turned
  // away before the rate check.
  dispatch(*ctl, R"({"type":"clipboard_set","text":"x"})");
  reply = replies_.back().try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply,
      R"({"code":"rate_limited","message":"Clipboard writes are rate limited","type":"clipboard_error"})");
}

}  // namespace
}  // namespace virelant::live
