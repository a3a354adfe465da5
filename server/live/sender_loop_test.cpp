/*
 * Runs the sender task against a fake socket and checks what it writes and in which order. The
 * fixture builds the sender's inputs by hand, and the sender runs on an io_context with a thread
 * of its own, while the test thread publishes frames, acknowledges updates, sends texts and reads
 * the fake's record. A test changes `inputs_` or the state's settings before it calls run(),
 * because the sender works on the same objects from then on. TearDown ends the sender before the
 * io_context is destroyed.
 */
#include "server/live/sender_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "server/agent/test_stream_state.hpp"
#include "server/core/app_state.hpp"
#include "server/media/image_updates.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using media::CaptureState;
using media::FrameWatchValue;

// One recorded write. `data` holds the text, the raw bytes or the close reason, depending on
// `kind`; `code` stays 0 except for a close.
struct Sent {
  enum Kind { Text, Binary, Close } kind;
  std::string data;
  std::uint16_t code = 0;
};

// Records everything the sender writes; reads never complete.
class FakeWs : public http::WebSocketConnection {
 public:
  explicit FakeWs(net::any_io_executor ex) : ex_(std::move(ex)) {}
  net::any_io_executor executor() const override { return ex_; }
  const net::ip::address& peer_address() const override { return peer_; }
  net::awaitable<std::expected<http::WsMessage, http::WsReadFailure>> read(std::size_t) override {
    co_return std::unexpected(http::WsReadFailure{});
  }
  net::awaitable<std::expected<http::WsMessage, http::WsReadFailure>> read_until(
      std::size_t, std::chrono::steady_clock::time_point) override {
    co_return std::unexpected(http::WsReadFailure{});
  }
  net::awaitable<std::expected<void, std::string>> send_text(std::string_view text) override {
    push({Sent::Text, std::string(text)});
    co_return std::expected<void, std::string>{};
  }
  net::awaitable<std::expected<void, std::string>> send_binary(std::span<const std::uint8_t> bytes) override {
    push({Sent::Binary, std::string(bytes.begin(), bytes.end())});
    co_return std::expected<void, std::string>{};
  }
  net::awaitable<std::expected<void, std::string>> ping(std::string_view) override {
    co_return std::expected<void, std::string>{};
  }
  // The close goes into the same list as the messages, so a test can check that it came last.
  net::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    push({Sent::Close, std::string(reason), code});
    co_return;
  }

  // Waits until at least `n` items were sent; all items so far.
  std::vector<Sent> wait_count(std::size_t n, std::chrono::milliseconds timeout) {
    // The result is a copy taken under the lock. On a timeout it holds fewer than `n` items, so
    // callers check the size; a test that expects silence asks for one item more than it should
    // get and lets the time run out.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
    return sent_;
  }

 private:
  void push(Sent s) {
    {
      // The lock ends before the notify, so a woken waiter does not run straight into a mutex
      // still held here.
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  net::any_io_executor ex_;
  net::ip::address peer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

// Reads eight bytes from `at`, highest byte first: six zero bytes, then 01 and 02, give 258. The
// cast to an unsigned byte keeps a char of 0x80 or more from being sign-extended over the bytes
// already read. There is no bounds check, so `b` must hold at least `at` + 8 bytes.
std::uint64_t be(const std::string& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

class SenderFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->target_fps = 30;
    state_->damage_journal = std::make_shared<media::image_updates::SharedDamageJournal>();
    agent::test_stream_state::install(*state_);
    state_->capture_health = std::make_shared<const media::CaptureHealth>();
    auto events = async::broadcast_channel<std::string>(32);
    events_tx_ = std::move(events.first);
    auto replies = async::bounded_channel<std::string>(64);
    replies_tx_ = std::move(replies.first);
    ws_ = std::make_shared<FakeWs>(io_.get_executor());
    authority_ = session::ConnectionAuthority::create(1);
    auto& authority = authority_;
    auto waker = std::make_shared<session::ConnectionWaker>();
    stream_ = std::make_shared<ViewerStreamControl>(85, waker);
    // The values follow the field order of SenderInputs. The three false flags are `has_session`,
    // `direct_access` and `effective_auth_required`, and the period of one hour keeps the timed
    // session check out of the tests that do not shorten it. The frame watch is subscribed here,
    // before a test publishes its first frame.
    inputs_ = std::make_shared<SenderInputs>(
        SenderInputs{state_, std::make_shared<AuthorizedSender>(AuthorizedSender{ws_, authority, false}),
                     waker, std::move(events.second), state_->clipboard_updates.subscribe(),
                     std::move(replies.second), "key", "public", false, false, false, 1h, stream_,
                     state_->latest_frame.subscribe(), state_->capture_health->subscribe()});
  }

  void TearDown() override {
    // End the sender before the run time goes away: an encode still on the
    // blocking pool would hand its result to a destroyed io_context.
    authority_->revoke_with_scope(false);
    // SetUp does not give the waker to the authority as handle_socket does, so the sender is woken
    // by hand to notice the revocation.
    inputs_->waker->notify();
    // Without a call to run() the future has no state, and waiting on it would be undefined.
    if (done_.valid()) (void)finished(5s);
    (void)async::default_blocking_pool().wait_idle(5000ms);
    // Stopping makes run() return even if work is left. The join must follow, since destroying a
    // joinable std::thread terminates the program.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The sender is spawned before the thread starts, because io_context::run() returns at once when
  // it has no work.
  void run() {
    done_ = net::co_spawn(io_, run_sender(inputs_), net::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Publishes frame `id` (96 x 64 noise) with the given damage, as the
  // capture supervisor does: journal first, then the watch.
  // `screen_generation`: the back end's count of frames that changed the
  // screen itself (0: not counted).
  void publish(std::uint64_t id, std::vector<media::DamageRect> damage, std::uint64_t screen_generation = 0) {
    auto f = std::make_shared<media::CapturedFrame>();
    f->width = 96;
    f->height = 64;
    f->screen_generation = screen_generation;
    f->damage = damage;
    f->damage_valid = true;
    // Four bytes a pixel: 4 x 96 x 64 = 24576 bytes, in rows of 384. Each call draws new noise for
    // the whole picture, so pixels change outside `damage` too.
    std::vector<std::uint8_t> px(4ull * 96 * 64);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng_());
    f->data = media::BgraData{media::FrameBuffer(std::move(px)), 4ull * 96};
    {
      std::lock_guard lock(state_->damage_journal->mutex);
      state_->damage_journal->journal.push({damage, damage.size(), true, 1, id, 96, 64});
    }
    state_->latest_frame.send(
        std::make_shared<const media::CapturedScreenFrame>(media::CapturedScreenFrame{1, f, id, id, id}));
  }

  void set_capture(CaptureState s) {
    auto tx = state_->capture_health->sender();
    tx.send(s);
  }

  // Waits without taking the result, so the future stays valid and TearDown can ask again after a
  // test has done so.
  bool finished(std::chrono::milliseconds timeout) {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  net::io_context io_;
  std::thread thread_;
  std::future<void> done_;
  std::shared_ptr<FakeWs> ws_;
  std::shared_ptr<session::ConnectionAuthority> authority_;
  std::shared_ptr<ViewerStreamControl> stream_;
  std::shared_ptr<SenderInputs> inputs_;
  async::BroadcastSender<std::string> events_tx_;
  async::ChannelSender<std::string> replies_tx_;
  // The fixed seed gives the same pixels in each run.
  std::mt19937 rng_{7};
};

// A frame is ready before the start, yet the sender must write the status text and the close and
// no image: exactly two items.
TEST_F(SenderFrames, CaptureUnavailableAtStartSendsStatusAndCloses) {
  publish(1, {});
  set_capture(CaptureState::Unavailable);
  run();
  ASSERT_TRUE(finished(5s));
  const auto sent = ws_->wait_count(2, 1s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, Sent::Text);
  EXPECT_EQ(sent[0].data, R"({"type":"capture_status","state":"unavailable","code":"CAPTURE_UNAVAILABLE"})");
  EXPECT_EQ(sent[0].data.size(), 76u);
  EXPECT_EQ(sent[1].kind, Sent::Close);
  EXPECT_EQ(sent[1].code, 1011);
  EXPECT_EQ(sent[1].data, "Screen capture unavailable");
}

// Follows the generation numbers through one connection. Byte 5 of an update is 0 for a full image
// and 1 for a patch; the number at offset 32 is the update's generation and the one at offset 40
// the generation a patch builds on, 0 for a full image.
TEST_F(SenderFrames, OneUpdateInFlightAckResetAndCaptureLoss) {
  publish(1, {});
  run();
  auto sent = ws_->wait_count(1, 5s);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].kind, Sent::Binary);
  EXPECT_EQ(sent[0].data[5], 0) << "the first update is full";
  EXPECT_EQ(be(sent[0].data, 32), 1u);

  // New frames and a foreign acknowledgement while generation 1 is awaited.
  publish(2, {{10, 10, 8, 8}});
  publish(3, {{20, 20, 8, 8}});
  // Generation 5 was never sent, so this must not count as the acknowledgement of 1.
  stream_->publish_displayed(5);
  sent = ws_->wait_count(2, 400ms);
  EXPECT_EQ(sent.size(), 1u) << "sent before the acknowledgement";

  stream_->publish_displayed(1);
  sent = ws_->wait_count(2, 5s);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].kind, Sent::Binary);
  EXPECT_EQ(sent[1].data[5], 1) << "damage since the last image is a patch";
  // Generations count updates sent, not frames: frames 2 and 3 were both published during the wait
  // and go out together as generation 2, based on 1.
  EXPECT_EQ(be(sent[1].data, 32), 2u);
  EXPECT_EQ(be(sent[1].data, 40), 1u);

  // The Viewer lost its image: a full one comes without an acknowledgement.
  stream_->request_reset();
  // Returning true marks the watch as changed while frame 3 stays in it, so the full image comes
  // without a new capture. Generation 2 is still unacknowledged at this point.
  state_->latest_frame.send_if_modified([](FrameWatchValue&) { return true; });
  sent = ws_->wait_count(3, 5s);
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(sent[2].kind, Sent::Binary);
  EXPECT_EQ(sent[2].data[5], 0);
  EXPECT_EQ(be(sent[2].data, 32), 3u);
  EXPECT_EQ(be(sent[2].data, 40), 0u);

  set_capture(CaptureState::Unavailable);
  ASSERT_TRUE(finished(5s));
  // Three images, then the status text and the close, make five. The loss of capture ends the
  // sender although generation 3 was not acknowledged.
  sent = ws_->wait_count(5, 1s);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].kind, Sent::Text);
  EXPECT_NE(sent[3].data.find("CAPTURE_UNAVAILABLE"), std::string::npos);
  EXPECT_EQ(sent[4].kind, Sent::Close);
  EXPECT_EQ(sent[4].code, 1011);
}

// A one-second cadence: an update that only moved the pointer waits for it
// like every send, but the change of the screen right after it does not wait
// a second for the pointer's send; the next change still waits for its own.
TEST_F(SenderFrames, AnUpdateOfThePointerAloneHoldsNoChangeOfTheScreenBack) {
  state_->target_fps = 1;
  publish(1, {}, 1);
  run();
  ASSERT_EQ(ws_->wait_count(1, 5s).size(), 1u);
  stream_->publish_displayed(1);
  // The screen generation stays 1 as in the first frame, which marks this update as a pointer move
  // despite its damage.
  publish(2, {{10, 10, 8, 8}}, 1);
  ASSERT_EQ(ws_->wait_count(2, 5s).size(), 2u);
  const auto pointer_sent = std::chrono::steady_clock::now();

  stream_->publish_displayed(2);
  // The screen generation goes from 1 to 2. The last send for a change of the screen was update 1,
  // about a second ago, so this one is due at once; counted from the pointer's send it would take
  // about 1000 ms and miss the 500 ms limit.
  publish(3, {{40, 20, 8, 8}}, 2);
  auto sent = ws_->wait_count(3, 5s);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - pointer_sent, 500ms) << "held back by the pointer's send";
  EXPECT_EQ(be(sent[2].data, 32), 3u);

  stream_->publish_displayed(3);
  publish(4, {{60, 20, 8, 8}}, 3);
  // Update 3 did carry a change of the screen, so its interval of one second applies: still three
  // items after 300 ms, and the fourth comes later.
  EXPECT_EQ(ws_->wait_count(4, 300ms).size(), 3u) << "two changes of the screen within one interval";
  EXPECT_EQ(ws_->wait_count(4, 5s).size(), 4u);
}

TEST_F(SenderFrames, UnchangedFrameAfterAckSendsNothing) {
  publish(1, {});
  run();
  ASSERT_EQ(ws_->wait_count(1, 5s).size(), 1u);
  stream_->publish_displayed(1);
  EXPECT_EQ(ws_->wait_count(2, 400ms).size(), 1u);
  // A preference change that changes the output size does bring an image.
  stream_->update_prefs(48, 32, std::nullopt);
  // No new frame is published here; the image comes from frame 1 again, now for 48 x 32 instead of
  // 96 x 64.
  const auto sent = ws_->wait_count(2, 5s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data[5], 0) << "a new output size is a full image";
}

// Replies and events reach the sender through separate channels, so the test waits for each text
// to be written before it sends the next; that fixes the order compared at the end.
TEST_F(SenderFrames, TextsAreForwardedAndAKickOfThisSessionCloses) {
  inputs_->direct_access = true;
  session::install_live_state(state_, session::PresenceConfig{});
  logging::ScopedLogCapture capture;
  run();
  const std::string other = R"({"type":"session_kicked","targetSessionId":"someone else"})";
  const std::string mine = R"({"type":"session_kicked","targetSessionId":"public"})";
  ASSERT_EQ(replies_tx_.try_send(std::string("reply one")), async::TrySendResult::Ok);
  // This is the bare channel end. In handle_socket a ReplySender holds it together with the waker;
  // here the test has to wake the sender itself.
  inputs_->waker->notify();
  ASSERT_EQ(ws_->wait_count(1, 5s).size(), 1u);
  (void)events_tx_.send(std::string("not json"));
  ASSERT_EQ(ws_->wait_count(2, 5s).size(), 2u);
  (void)events_tx_.send(std::string(other));
  ASSERT_EQ(ws_->wait_count(3, 5s).size(), 3u);
  (void)events_tx_.send(std::string(mine));
  // The target matches the `public_id` given in SetUp. The kick text is still forwarded, and the
  // close follows it.
  ASSERT_TRUE(finished(5s));
  const auto sent = ws_->wait_count(5, 1s);
  const std::vector<std::pair<Sent::Kind, std::string>> expected = {
      {Sent::Text, "reply one"},
      {Sent::Text, "not json"},
      {Sent::Text, other},
      {Sent::Text, mine},
      {Sent::Close, "Session expired or revoked"}};
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sent[i].kind, expected[i].first) << i;
    EXPECT_EQ(sent[i].data, expected[i].second) << i;
  }
  EXPECT_EQ(sent.back().code, 4001);
  std::vector<std::string> diagnostics;
  // Other log lines may be captured as well, so the diagnostic is picked out by its message.
  for (const auto& line : capture.lines())
    if (line.message == "Direct Access runtime diagnostic") diagnostics.push_back(line.fields);
  // The adjacent literals join into one string, so exactly one diagnostic line is expected.
  EXPECT_EQ(
      diagnostics,
      std::vector<std::string>{
          R"( event=da_ws_closed_session_invalid route=/ws direct_access=true effective_auth_required=false)"
          R"( session_validation_succeeded=false close_code=4001 cause=session_kicked)"});
}

// Nothing but the clock wakes the sender here: the session check must come
// on its own.
TEST_F(SenderFrames, TheSessionCheckComesOnItsOwnAndClosesAnInvalidSession) {
  // `direct_access` stays false; required authentication is enough here for the session check and
  // the diagnostic. No session was registered under "key", so the first check, due after 50 ms,
  // fails and the close is the sole item written.
  inputs_->effective_auth_required = true;
  inputs_->session_check_period = 50ms;
  session::install_live_state(state_, session::PresenceConfig{});
  logging::ScopedLogCapture capture;
  run();
  ASSERT_TRUE(finished(5s));
  const auto sent = ws_->wait_count(1, 1s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, Sent::Close);
  EXPECT_EQ(sent[0].code, 4001);
  EXPECT_EQ(sent[0].data, "Session expired or revoked");
  EXPECT_TRUE(capture.contains("Direct Access runtime diagnostic"));
}

}  // namespace
}  // namespace virelant::live
