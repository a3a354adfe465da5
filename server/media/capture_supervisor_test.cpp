/*
 * Runs the real supervisor loop against fake back ends on a separate io_context thread, while the
 * test plays the capture thread, the Viewers and the control requesters. The fixture's start wires
 * the channels and spawns the loop, and feed hands over one frame and waits until it was counted.
 * The tests then look at the frame watch, the journal, the log and the calls the fake recorded.
 * Because the loop runs on another thread, results without a reply or an ended loop to wait for
 * are polled with a time limit.
 */
#include "server/media/capture_supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "server/media/fake_capture_backend_test_util.hpp"
#include "shared/log/log.hpp"

namespace virelant::media {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::FakeBackendState;

// The supervisor's thread writes these while the test thread reads them, hence the atomics and the
// mutex around the name. enabled returns true because the supervisor reports skipped frames only
// then.
class FakeMetrics final : public CaptureMetrics {
 public:
  void set_capture_backend(std::string_view name, std::shared_ptr<CaptureBackendStats>) override {
    std::lock_guard lock(mutex);
    backend = name;
  }
  void record_capture(std::chrono::nanoseconds, bool) override { ++captures; }
  void record_hash(std::chrono::nanoseconds) override { ++hashes; }
  void record_skipped_unchanged() override { ++skipped; }
  bool enabled() const override { return true; }

  std::mutex mutex;
  std::string backend;
  std::atomic<int> captures{0}, hashes{0}, skipped{0};
};

// Tries once more after the deadline, so a condition that came true during the last sleep still
// counts.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

CapturedFrame bgra_frame(std::uint8_t fill, std::vector<DamageRect> damage, bool valid) {
  CapturedFrame f;
  f.width = 4;
  f.height = 2;
  // Four pixels of 4 bytes make a row of 16 bytes, and two rows make 32. Each byte has the same
  // fill, so two frames hash alike when their fills are equal.
  f.data = BgraData{FrameBuffer(std::vector<std::uint8_t>(32, fill)), 16};
  f.damage = std::move(damage);
  f.damage_valid = valid;
  f.callback_at = std::chrono::steady_clock::now();
  f.capture_duration = 1ms;
  return f;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Can be called again in one test once TearDown has run and io_ was restarted, as StatusCheck
  // does; emplace then replaces the ends of the earlier channels.
  void start(std::shared_ptr<FakeBackendState> x11,
             std::shared_ptr<FakeBackendState> legacy = testing::legacy_state()) {
    x11_ = std::move(x11);
    auto [stop_tx, stop_rx] = async::watch_channel<bool>(false);
    auto [control_tx, control_rx] = capture_control_channel();
    auto [frames_tx, frames_rx] = media::frame_watch_channel();
    stop_tx_.emplace(stop_tx);
    control_tx_.emplace(control_tx);
    // The fixture keeps a copy and the local receiver goes when start returns. That leaves one
    // receiver of the frame watch, which the Viewer test relies on.
    frames_rx_.emplace(frames_rx);
    frames_tx_.emplace(frames_tx);
    ScreenCaptureLoopInputs inputs{
        .target_fps = 10,
        .health = health_,
        .frames = frames_tx,
        .metrics = metrics_,
        .journal = journal_,
        .stop = std::move(stop_rx),
        .control = std::move(control_rx),
        .preference = CaptureBackendPreference::Auto,
        .factory = testing::fake_factory(x11_, std::move(legacy)),
        .status_period = 20ms,
    };
    // Spawned before the thread calls run, because an io_context without work returns from run at
    // once.
    done_ = asio::co_spawn(io_, screen_capture_loop(std::move(inputs)), asio::use_future);
    runner_ = std::thread([this] { io_.run(); });
  }

  // StatusCheck also calls this between its cases, the first time before any start, so each step
  // tests whether there is something to end. The loop gets 5 seconds to finish by itself before
  // the io_context is stopped and the thread joined.
  void TearDown() override {
    if (stop_tx_) stop_tx_->send(true);
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
    }
    if (runner_.joinable()) {
      io_.stop();
      runner_.join();
    }
  }

  // wait_for does not consume the result, so a test can ask several times and TearDown can still
  // wait on the same future.
  bool ended(std::chrono::milliseconds limit = 5s) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

  // Tests wait for this to become non-null before they feed a frame, as the loop starts the back
  // end on the other thread.
  std::shared_ptr<LatestFrameSlot> slot() {
    std::lock_guard lock(x11_->mutex);
    return x11_->slot;
  }

  // Hands one frame to the supervisor and waits until it looked at it.
  void feed(CapturedFrame frame) {
    // Read before publishing, since the supervisor may count the frame at once. The count rises
    // before the supervisor decides whether the picture changed, so callers still poll for the
    // published id afterwards.
    const int before = metrics_->captures.load();
    slot()->publish(std::move(frame));
    ASSERT_TRUE(eventually([&] { return metrics_->captures.load() > before; }));
  }

  std::uint64_t last_published_id() {
    const auto f = frames_rx_->borrow();
    // 0 can stand for no frame because published ids begin at 1.
    return f ? f->frame_id : 0;
  }

  // The message must carry the sender that belongs to this receiver. An empty result means that no
  // reply came within 5 seconds, which is different from a reply that holds an error.
  template <class Reply, class Message>
  std::optional<Reply> request(Message message, async::OneshotReceiver<Reply>& reply) {
    EXPECT_EQ(control_tx_->try_send(CaptureControl(std::move(message))), async::TrySendResult::Ok);
    return reply.recv_blocking(5000ms);
  }

  // Declared first and so destroyed last, which keeps the log capture in place while the other
  // members go.
  logging::ScopedLogCapture logs_;
  asio::io_context io_;
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the process.
  std::thread runner_;
  std::future<void> done_;
  media::CaptureHealth health_;
  std::shared_ptr<FakeMetrics> metrics_ = std::make_shared<FakeMetrics>();
  std::shared_ptr<media::image_updates::SharedDamageJournal> journal_ =
      std::make_shared<media::image_updates::SharedDamageJournal>();
  std::shared_ptr<FakeBackendState> x11_;
  std::optional<async::WatchSender<bool>> stop_tx_;
  std::optional<async::ChannelSender<CaptureControl>> control_tx_;
  std::optional<async::WatchReceiver<media::FrameWatchValue>> frames_rx_;
  std::optional<async::WatchSender<media::FrameWatchValue>> frames_tx_;
};

TEST_F(SupervisorTest, PublishesOnlyChangedFramesWithConsecutiveIds) {
  start(std::make_shared<FakeBackendState>());
  ASSERT_TRUE(eventually([&] { return slot() != nullptr; }));
  EXPECT_TRUE(eventually([&] {
    return logs_.contains("[screen-capture] active=screencapturekit size=1920x1080 pixel_format=BGRA");
  }));

  {
    std::lock_guard lock(metrics_->mutex);
    EXPECT_EQ(metrics_->backend, "screencapturekit");
  }
  // A started back end is not enough for Available; that takes a published frame.
  EXPECT_EQ(health_.state(), media::CaptureState::Starting);

  struct Step {
    const char* name;
    std::uint8_t fill;
    std::vector<DamageRect> damage;
    bool valid;
    std::uint64_t expected_id;  // the newest published id afterwards
  };
  // The second step has new bytes, but valid empty damage is believed without a hash, so the id
  // stays 1. The third is the first to be hashed and the fourth matches it. The fifth comes with
  // damage and clears the hash, so the sixth is published although its bytes equal those of the
  // third.
  const std::vector<Step> steps = {
      {"damaged", 1, {{0, 0, 1, 1}}, true, 1},
      {"valid empty damage", 2, {}, true, 1},
      {"no damage: hashed", 3, {}, false, 2},
      {"same bytes again", 3, {}, false, 2},
      {"damaged clears the hash", 4, {{1, 1, 1, 1}}, true, 3},
      {"earlier bytes again", 3, {}, false, 4},
  };
  for (const auto& s : steps) {
    feed(bgra_frame(s.fill, s.damage, s.valid));
    // For a step that expects no new id this can pass before the supervisor has decided. A frame
    // published by mistake would still show up in the later ids or in the journal's size below.
    ASSERT_TRUE(eventually([&] { return last_published_id() == s.expected_id; })) << s.name;
  }
  // Steps two and four are skipped. The three hashes are those of steps three, four and six, which
  // have no valid damage.
  EXPECT_EQ(metrics_->skipped.load(), 2);
  EXPECT_EQ(metrics_->hashes.load(), 3);
  EXPECT_EQ(health_.state(), media::CaptureState::Available);

  const auto newest = frames_rx_->borrow();
  EXPECT_EQ(newest->display, 1u);
  // The exact value depends on the machine, so only a wrapped or absurd time is ruled out.
  EXPECT_LT(newest->capture_ms, 60'000u);
  std::lock_guard lock(journal_->mutex);
  // One entry for each published frame and none for the skipped ones. The entry is pushed before
  // its frame is published, so all four are there once id 4 was seen.
  ASSERT_EQ(journal_->journal.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(journal_->journal.at(i).frame_id, i + 1);
  EXPECT_EQ(journal_->journal.at(0).rects, (std::vector<DamageRect>{{0, 0, 1, 1}}));
  // Entry 1 belongs to frame id 2, the first one that was judged by its hash.
  EXPECT_FALSE(journal_->journal.at(1).damage_valid);
  EXPECT_EQ(journal_->journal.at(1).display, 1u);
}

TEST_F(SupervisorTest, ServesControlMessages) {
  start(std::make_shared<FakeBackendState>());
  ASSERT_TRUE(eventually([&] { return slot() != nullptr; }));
  // Hashed, so the supervisor now holds a hash that the display switch below has to forget.
  feed(bgra_frame(7, {}, false));
  ASSERT_TRUE(eventually([&] { return last_published_id() == 1; }));

  auto [reply_tx, reply_rx] = async::oneshot<DisplayReply>();
  const auto switched = request(SetDisplay{5, std::move(reply_tx)}, reply_rx);
  ASSERT_TRUE(switched);
  EXPECT_EQ(*switched, 5u);
  // Needs no polling, because the supervisor logs the switch before it sends the reply.
  EXPECT_TRUE(logs_.contains("[screen-capture] active capture display=5 requested=5"));
  feed(bgra_frame(7, {}, false));
  ASSERT_TRUE(eventually([&] { return last_published_id() == 2; })) << "same bytes, but after a switch";
  EXPECT_EQ(frames_rx_->borrow()->display, 5u);

  {
    // This scope ends before the request is sent, so the test does not hold the lock while the
    // supervisor serves it.
    std::lock_guard lock(x11_->mutex);
    // The switch fails but the default display restarts, so capture goes on.
    x11_->start_results = {std::unexpected(std::string("X"))};
  }
  auto [fail_tx, fail_rx] = async::oneshot<DisplayReply>();
  const auto failed = request(SetDisplay{6, std::move(fail_tx)}, fail_rx);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), "could not switch capture to display 6");
  EXPECT_TRUE(
      logs_.contains("[screen-capture] display switch failed: could not switch capture to display 6"));

  {
    std::lock_guard lock(x11_->mutex);
    x11_->exclusion_result = std::unexpected(std::string("no such window"));
  }
  auto [ex_tx, ex_rx] = async::oneshot<ExclusionReply>();
  const auto excluded = request(SetPrivacyExcludedWindowIds{{3, 4}, std::move(ex_tx)}, ex_rx);
  ASSERT_TRUE(excluded);
  EXPECT_EQ(excluded->error(), "no such window");
  std::lock_guard lock(x11_->mutex);
  EXPECT_EQ(x11_->calls.back(), "exclude 2");
}

TEST_F(SupervisorTest, StopSignal) {
  start(std::make_shared<FakeBackendState>());
  ASSERT_TRUE(eventually([&] { return slot() != nullptr; }));
  feed(bgra_frame(1, {{0, 0, 1, 1}}, true));
  ASSERT_TRUE(eventually([&] { return last_published_id() == 1; }));
  // The loop reads the watch's current value rather than reacting to any change, so sending false
  // leaves it waiting.
  stop_tx_->send(false);
  EXPECT_FALSE(ended(100ms)) << "a change to false is ignored";
  stop_tx_->send(true);
  ASSERT_TRUE(ended());
  // The loop has ended, so its whole stop sequence has run and these checks need no polling.
  EXPECT_TRUE(logs_.contains("[screen-capture] backend=screencapturekit stopped"));
  EXPECT_TRUE(health_.is_unavailable());
  EXPECT_FALSE(frames_rx_->borrow());
  EXPECT_TRUE(slot()->is_closed());
  // Taken only after the last call of slot(), which locks the same mutex and would deadlock.
  std::lock_guard lock(x11_->mutex);
  EXPECT_EQ(x11_->calls.back(), "stop");
}

TEST_F(SupervisorTest, StatusCheck) {
  struct Case {
    const char* name;
    bool running;
    std::optional<std::string> error;
    bool ends;
    const char* log;
  };
  const std::vector<Case> cases = {
      // A back end that still runs goes on after a failed capture.
      {"running with an error", true, "one failed screenshot", false,
       "[screen-capture] backend=screencapturekit capture_error=one failed screenshot"},
      {"stopped with an error", false, "stream died", true,
       "[screen-capture] backend=screencapturekit stopped: stream died"},
      {"stopped quietly", false, std::nullopt, true, "[screen-capture] backend=screencapturekit stopped"},
  };
  for (const auto& c : cases) {
    TearDown();
    // A stopped io_context returns from run at once until it is restarted.
    io_.restart();
    // Cleared after TearDown has ended the previous loop. That loop logs that the back end
    // stopped, and this text would satisfy the last case before its own loop had done anything.
    logs_.clear();
    auto state = std::make_shared<FakeBackendState>();
    start(state);
    ASSERT_TRUE(eventually([&] { return slot() != nullptr; })) << c.name;
    {
      // Both fields change under one lock, so that a check does not meet the stopped state without
      // its error.
      std::lock_guard lock(state->mutex);
      state->status.running = c.running;
      state->status.last_error = c.error;
    }
    // The case that goes on must last the full 200 ms, ten status periods, without ending. The
    // others return as soon as the loop ends.
    EXPECT_EQ(ended(c.ends ? 5000ms : 200ms), c.ends) << c.name;
    EXPECT_TRUE(logs_.contains(c.log)) << c.name;
    if (!c.ends) {
      feed(bgra_frame(1, {{0, 0, 1, 1}}, true));
      EXPECT_TRUE(eventually([&] { return last_published_id() == 1; })) << "capture goes on";
    }
  }
}

TEST_F(SupervisorTest, TellsTheBackEndWhetherAnyViewerStreams) {
  auto state = std::make_shared<FakeBackendState>();
  start(state);
  const auto hint = [&] {
    std::lock_guard lock(state->mutex);
    return state->viewers_streaming;
  };
  // Each receiver of the frame watch is a Viewer stream; the fixture holds one.
  ASSERT_TRUE(eventually([&] { return hint() == true; }));
  // Subscribed before the first receiver is dropped, so the count goes from 1 to 2 and back to 1
  // and no check can find it at 0.
  std::optional<async::WatchReceiver<media::FrameWatchValue>> second = frames_tx_->subscribe();
  frames_rx_.reset();
  // That nothing changes cannot be polled for, so the test lets several checks pass first.
  std::this_thread::sleep_for(100ms);  // five status periods
  EXPECT_EQ(hint(), true) << "one Viewer still streams";
  second.reset();
  EXPECT_TRUE(eventually([&] { return hint() == false; })) << "the last Viewer went";
  frames_rx_.emplace(frames_tx_->subscribe());
  EXPECT_TRUE(eventually([&] { return hint() == true; })) << "a Viewer came back";
}

TEST_F(SupervisorTest, NoBackEndMeansCaptureIsUnavailable) {
  auto x11 = std::make_shared<FakeBackendState>();
  x11->start_results = {std::unexpected(std::string("E"))};
  auto legacy = testing::legacy_state();
  // Both back ends have to fail for the loop to give up. The error reported below is this one, not
  // the E of the first.
  legacy->start_results = {std::unexpected(std::string("L"))};
  start(x11, legacy);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(logs_.contains("[screen-capture] no capture backend could start: L"));
  // The loop returned before its first wait, so this comes from the publisher's destructor alone.
  EXPECT_TRUE(health_.is_unavailable());
  // The control receiver was part of the loop's inputs and went with them.
  EXPECT_TRUE(control_tx_->is_closed()) << "requesters fail on their side";
}

TEST(Fnv1a, KnownValues) {
  // Empty input leaves the starting value untouched. The single byte below goes through one xor
  // and one multiply, so doing them in the other order would give a different result.
  EXPECT_EQ(fnv1a_64({}), 0xcbf29ce484222325ull);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(fnv1a_64(a), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace virelant::media
