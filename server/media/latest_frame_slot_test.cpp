#include "server/media/latest_frame_slot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

#include "server/media/capture_health.hpp"

namespace virelant::media {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

CapturedFrame frame(std::uint32_t w, std::uint32_t h, std::vector<DamageRect> damage, bool valid,
                    std::uint64_t dirty_count = 0, std::chrono::nanoseconds damage_time = 0ns) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.damage = std::move(damage);
  f.damage_valid = valid;
  f.native_dirty_rect_count = dirty_count;
  f.damage_duration = damage_time;
  f.data = JpegData{{1, 2, 3}};
  return f;
}

TEST(LatestFrameSlot, ReplacedFrameHandsItsDamageToTheNewOne) {
  const DamageRect a1{1, 1, 1, 1}, a2{2, 2, 2, 2}, b1{9, 9, 9, 9};
  struct Case {
    const char* name;
    CapturedFrame older, newer;
    bool valid;
    std::vector<DamageRect> damage;
  };
  std::vector<Case> cases;
  cases.push_back({"both valid: newer first",
                   frame(100, 100, {a1, a2}, true),
                   frame(100, 100, {b1}, true),
                   true,
                   {b1, a1, a2}});
  cases.push_back({"newer unchanged keeps older",
                   frame(100, 100, {a1, a2}, true),
                   frame(100, 100, {}, true),
                   true,
                   {a1, a2}});
  cases.push_back({"older invalid", frame(100, 100, {}, false), frame(100, 100, {b1}, true), false, {}});
  cases.push_back({"newer invalid", frame(100, 100, {a1}, true), frame(100, 100, {}, false), false, {}});
  cases.push_back({"size changed", frame(1512, 982, {a1}, true), frame(1920, 1080, {b1}, true), false, {}});
  for (auto& c : cases) {
    auto stats = std::make_shared<CaptureBackendStats>();
    LatestFrameSlot slot(stats);
    slot.publish(std::move(c.older));
    slot.publish(std::move(c.newer));
    const auto taken = slot.try_take();
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ((*taken)->damage_valid, c.valid) << c.name;
    EXPECT_EQ((*taken)->damage, c.damage) << c.name;
    EXPECT_EQ(stats->slot_replaced.load(), 1u) << c.name;
    EXPECT_FALSE(slot.try_take()) << c.name;
  }
}

TEST(LatestFrameSlot, MergedCountsAndDurationsAddAndSaturate) {
  auto stats = std::make_shared<CaptureBackendStats>();
  LatestFrameSlot slot(stats);
  slot.publish(frame(10, 10, {}, true, 3, 2ms));
  slot.publish(frame(10, 10, {}, true, 4, 3ms));
  auto taken = slot.try_take();
  EXPECT_EQ((*taken)->native_dirty_rect_count, 7u);
  EXPECT_EQ((*taken)->damage_duration, 5ms);

  slot.publish(
      frame(10, 10, {}, true, std::numeric_limits<std::uint64_t>::max(), std::chrono::nanoseconds::max()));
  slot.publish(frame(10, 10, {}, true, 5, 1ms));
  taken = slot.try_take();
  EXPECT_EQ((*taken)->native_dirty_rect_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*taken)->damage_duration, std::chrono::nanoseconds::max());
}

// Runs the consumer on its own io_context thread.
struct Consumer {
  asio::io_context io;
  std::future<std::optional<std::shared_ptr<const CapturedFrame>>> result;
  std::thread thread;
  explicit Consumer(LatestFrameSlot& slot) {
    result = asio::co_spawn(io, slot.latest_frame(), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~Consumer() {
    io.stop();
    thread.join();
  }
};

TEST(LatestFrameSlot, ConsumerWaitsForTheNextPublish) {
  LatestFrameSlot slot(std::make_shared<CaptureBackendStats>());
  slot.publish(frame(1, 1, {}, true));
  slot.clear_pending();
  Consumer consumer(slot);
  EXPECT_EQ(consumer.result.wait_for(50ms), std::future_status::timeout) << "the cleared frame is gone";
  slot.publish(frame(2, 2, {}, true));
  ASSERT_EQ(consumer.result.wait_for(5s), std::future_status::ready);
  const auto got = consumer.result.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->width, 2u);
}

TEST(LatestFrameSlot, CloseEndsTheWaitAndDropsLaterFrames) {
  auto stats = std::make_shared<CaptureBackendStats>();
  LatestFrameSlot slot(stats);
  Consumer consumer(slot);
  EXPECT_EQ(consumer.result.wait_for(20ms), std::future_status::timeout);
  slot.close();
  ASSERT_EQ(consumer.result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(consumer.result.get());
  slot.publish(frame(1, 1, {}, true));
  slot.publish(frame(1, 1, {}, true));
  EXPECT_FALSE(slot.try_take());
  EXPECT_EQ(stats->slot_replaced.load(), 0u);
}

TEST(LatestFrameSlot, FramePublishedBeforeTheWaitIsReturnedAtOnce) {
  LatestFrameSlot slot(std::make_shared<CaptureBackendStats>());
  slot.publish(frame(3, 3, {}, true));
  Consumer consumer(slot);
  ASSERT_EQ(consumer.result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(consumer.result.get());
}

TEST(CaptureHealth, StartingAvailableUnavailable) {
  using media::CaptureState;
  media::CaptureHealth health;
  auto watcher = health.subscribe();
  EXPECT_EQ(health.state(), CaptureState::Starting);
  EXPECT_FALSE(health.is_unavailable());
  auto [frames, frames_rx] = media::frame_watch_channel();
  {
    media::CapturePublisher publisher(health, frames);
    for (std::uint64_t id = 1; id <= 3; ++id) {
      auto f = std::make_shared<CapturedScreenFrame>();
      f->frame_id = id;
      publisher.publish(f);
    }
    EXPECT_EQ(health.state(), CaptureState::Available);
    EXPECT_TRUE(watcher.has_changed());
    watcher.mark_unchanged();
    ASSERT_TRUE(frames_rx.borrow());
    EXPECT_EQ(frames_rx.borrow()->frame_id, 3u) << "only the newest frame is kept";
    publisher.publish(std::make_shared<CapturedScreenFrame>());
    EXPECT_FALSE(watcher.has_changed()) << "health is told only of the change to Available";
  }
  EXPECT_EQ(health.state(), CaptureState::Unavailable);
  EXPECT_TRUE(health.is_unavailable());
  EXPECT_FALSE(frames_rx.borrow()) << "the frame is withdrawn with the publisher";
}

}  // namespace
}  // namespace virelant::media
