// The clipboard poll costs nothing while nobody listens and reads nothing
// while the back end's change count says the clipboard is as it was.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/clipboard/fake_clipboard_backend.hpp"
#include "server/core/app_state.hpp"
#include "server/live/clipboard.hpp"
#include "shared/async/broadcast.hpp"

namespace virelant::live::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::clipboard::FakeClipboardBackend;

class ClipboardPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    install_clipboard_state(*state_, fake_, kDefaultClipboardMaxBytes);
    fake_->set_contents("on the Target");
    poll_ = boost::asio::co_spawn(boost::asio::make_strand(io_),
                                  run_clipboard_poll(state_, shutdown_rx_, 50ms), boost::asio::use_future);
  }
  void TearDown() override {
    shutdown_tx_.send(true);
    run_until([this] { return poll_.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(poll_.wait_for(0s), std::future_status::ready);
  }

  void run_for(std::chrono::milliseconds span) {
    io_.restart();
    io_.run_for(span);
  }
  // Runs the poll until `done`, at most 10 s.
  template <class F>
  void run_until(F done) {
    for (int i = 0; i < 500 && !done(); ++i) run_for(20ms);
  }
  std::optional<std::string> next_update(async::BroadcastReceiver<std::string>& rx) {
    std::optional<std::string> got;
    run_until([&] {
      if (auto r = rx.try_recv(); r.has_value()) got = *r;
      return got.has_value();
    });
    return got;
  }

  boost::asio::io_context io_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeClipboardBackend> fake_ = std::make_shared<FakeClipboardBackend>();
  async::WatchSender<bool> shutdown_tx_ = async::watch_channel(false).first;
  async::WatchReceiver<bool> shutdown_rx_ = shutdown_tx_.subscribe();
  std::future<void> poll_;
};

TEST_F(ClipboardPoll, ReadsOnlyWhileAViewerListens) {
  run_for(300ms);
  EXPECT_EQ(fake_->read_count(), 0u) << "polled with nobody to tell";

  // A Viewer's connection subscribes: the poll reads at once and announces.
  {
    auto viewer = state_->clipboard_updates.subscribe();
    EXPECT_EQ(next_update(viewer), update_message("on the Target", 1));
  }
  // It left: after the tick in flight, no more reads.
  run_for(100ms);
  const auto reads = fake_->read_count();
  run_for(300ms);
  EXPECT_EQ(fake_->read_count(), reads) << "polled after the last Viewer left";

  // A change made meanwhile reaches the next Viewer as the next revision.
  fake_->set_contents("changed while nobody watched");
  auto viewer = state_->clipboard_updates.subscribe();
  EXPECT_EQ(next_update(viewer), update_message("changed while nobody watched", 2));
}

TEST_F(ClipboardPoll, AStillChangeCountSparesTheRead) {
  fake_->count_changes();
  auto viewer = state_->clipboard_updates.subscribe();
  EXPECT_EQ(next_update(viewer), update_message("on the Target", 1));
  run_for(300ms);
  EXPECT_EQ(fake_->read_count(), 1u) << "read an unchanged clipboard";

  fake_->set_contents("copied");
  EXPECT_EQ(next_update(viewer), update_message("copied", 2));
  EXPECT_EQ(fake_->read_count(), 2u);
}

TEST_F(ClipboardPoll, WithoutAChangeCountEveryTickReads) {
  auto viewer = state_->clipboard_updates.subscribe();
  run_until([this] { return fake_->read_count() >= 3; });
  EXPECT_GE(fake_->read_count(), 3u);
}

}  // namespace
}  // namespace virelant::live::clipboard
