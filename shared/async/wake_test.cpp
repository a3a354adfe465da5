#include "shared/async/wake.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_io;
using test_support::run_until_done;

enum class Source { Stop, Watch, Channel, Broadcast, Notify, Timer };

// One of each kind of source, linked to one waker, with the poll a task
// would write: the stop first, the timer last.
struct Sources {
  explicit Sources(asio::io_context& io) : timer(io.get_executor(), waker) {
    auto [stop_sender, stop_receiver] = watch_channel(false);
    stop_tx = std::move(stop_sender);
    stop_rx = std::move(stop_receiver);
    auto [watch_sender, watch_receiver] = watch_channel(0);
    watch_tx = std::move(watch_sender);
    watch_rx = std::move(watch_receiver);
    auto [channel_sender, channel_receiver] = bounded_channel<int>(1024);
    channel_tx = std::move(channel_sender);
    channel_rx = std::move(channel_receiver);
    auto [broadcast_sender, broadcast_receiver] = broadcast_channel<int>(8);
    broadcast_tx = std::move(broadcast_sender);
    broadcast_rx = std::move(broadcast_receiver);
    links.push_back(waker->wake_on(stop_rx));
    links.push_back(waker->wake_on(watch_rx));
    links.push_back(waker->wake_on(channel_rx));
    links.push_back(waker->wake_on(broadcast_rx));
    links.push_back(waker->wake_on(notify));
  }

  // Takes nothing: says which source is ready.
  std::optional<Source> poll() {
    if (stop_rx.borrow() || stop_rx.is_closed()) return Source::Stop;
    if (watch_rx.has_changed() || watch_rx.is_closed()) return Source::Watch;
    if (channel_rx.try_recv(channel_closed).has_value() || channel_closed) return Source::Channel;
    if (auto item = broadcast_rx.try_recv(); !item.is_empty()) return Source::Broadcast;
    if (notified.exchange(false)) return Source::Notify;
    if (timer.due(std::chrono::steady_clock::now())) {
      timer.disarm();
      return Source::Timer;
    }
    return std::nullopt;
  }

  asio::awaitable<Source> next() {
    return wait_any(*waker, [this] { return poll(); });
  }

  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  WatchSender<bool> stop_tx;
  WatchReceiver<bool> stop_rx;
  WatchSender<int> watch_tx;
  WatchReceiver<int> watch_rx;
  ChannelSender<int> channel_tx;
  ChannelReceiver<int> channel_rx;
  bool channel_closed = false;
  BroadcastSender<int> broadcast_tx;
  BroadcastReceiver<int> broadcast_rx;
  AsyncNotify notify;
  std::atomic<bool> notified{false};
  WakeTimer timer;
  std::vector<WakeLink> links;
};

// Several ready at once: each round returns the first in the poll's order,
// whatever order they became ready in.
TEST(WaitAny, SeveralReadyAtOnceComeInThePollsOrder) {
  asio::io_context io;
  Sources s(io);
  s.timer.wake_at(std::chrono::steady_clock::now());
  s.notified = true;
  s.notify.notify_one();
  ASSERT_EQ(s.broadcast_tx.send(1), 1u);
  ASSERT_EQ(s.channel_tx.try_send(1), TrySendResult::Ok);
  s.watch_tx.send(1);
  std::vector<Source> order;
  for (int i = 0; i < 5; ++i) {
    order.push_back(run_until_done(io, s.next()));
    if (order.back() == Source::Watch) s.watch_rx.mark_unchanged();
  }
  EXPECT_EQ(order,
            (std::vector{Source::Watch, Source::Channel, Source::Broadcast, Source::Notify, Source::Timer}));
  s.stop_tx.send(true);
  s.watch_tx.send(2);
  EXPECT_EQ(run_until_done(io, s.next()), Source::Stop) << "the stop wins a tie";
}

// Each kind of change, made from another thread while the task waits, wakes
// it through its link, and the poll names its source.
TEST(WaitAny, EachSourceWakesAWaitingTask) {
  struct Case {
    const char* name;
    Source expected;
    std::function<void(Sources&)> change;
  };
  const std::vector<Case> cases{
      {"stop raised", Source::Stop, [](Sources& s) { s.stop_tx.send(true); }},
      {"stop sender gone", Source::Stop, [](Sources& s) { s.stop_tx = {}; }},
      {"watch value", Source::Watch, [](Sources& s) { s.watch_tx.send(7); }},
      {"watch sender gone", Source::Watch, [](Sources& s) { s.watch_tx = {}; }},
      {"channel item", Source::Channel, [](Sources& s) { (void)s.channel_tx.try_send(7); }},
      {"channel sender gone", Source::Channel, [](Sources& s) { s.channel_tx = {}; }},
      {"broadcast item", Source::Broadcast, [](Sources& s) { (void)s.broadcast_tx.send(7); }},
      {"broadcast sender gone", Source::Broadcast, [](Sources& s) { s.broadcast_tx = {}; }},
      {"notify", Source::Notify,
       [](Sources& s) {
         s.notified = true;
         s.notify.notify_one();
       }},
      {"notify closed", Source::Notify,
       [](Sources& s) {
         s.notified = true;
         s.notify.close();
       }},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Sources s(io);
    auto result = asio::co_spawn(io, s.next(), asio::use_future);
    std::jthread io_thread([&] { run_io(io); });
    // The task is waiting once the run time has nothing else to do; the
    // change works the same either way, but this is the case under test.
    std::this_thread::sleep_for(5ms);
    c.change(s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), c.expected) << c.name;
  }
}

TEST(WaitAny, ATimerWakesAtItsDeadlineAndAMovedOneWaitsOn) {
  asio::io_context io;
  Sources s(io);
  const auto start = std::chrono::steady_clock::now();
  s.timer.wake_at(start + 1h);
  s.timer.wake_at(start + 20ms);  // the first wait is cancelled, not fired
  EXPECT_FALSE(s.timer.due(start));
  EXPECT_EQ(run_until_done(io, s.next()), Source::Timer);
  EXPECT_GE(std::chrono::steady_clock::now(), start + 20ms);

  // A poke for a deadline that has moved since finds nothing due.
  s.timer.wake_at(std::chrono::steady_clock::now() + 5ms);
  s.timer.wake_at(std::chrono::steady_clock::now() + 1h);
  auto pending = asio::co_spawn(io, s.next(), asio::use_future);
  io.restart();
  io.run_for(50ms);
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  s.watch_tx.send(1);
  s.timer.disarm();
  run_io(io);
  EXPECT_EQ(test_support::take(pending), Source::Watch);
}

// Producers on four threads, the task on two run-time threads: every item and
// every change is seen, and the task never sleeps through one.
TEST(WaitAny, NoWakeUpIsLostUnderRaces) {
  asio::io_context io;
  Sources s(io);
  constexpr int kItems = 5000;
  int channel_items = 0;
  std::uint64_t broadcast_seen = 0;
  int notifies = 0;
  std::atomic<int> notifies_sent{0};
  std::atomic<int> producers_done{0};
  auto consumer = [&]() -> asio::awaitable<void> {
    auto poll = [&]() -> std::optional<Source> {
      if (auto item = s.channel_rx.try_recv()) {
        ++channel_items;
        return Source::Channel;
      }
      auto item = s.broadcast_rx.try_recv();
      if (item.has_value() || item.is_lagged()) {
        broadcast_seen += item.has_value() ? 1 : item.skipped();
        return Source::Broadcast;
      }
      if (s.notified.exchange(false)) {
        ++notifies;
        return Source::Notify;
      }
      if (s.watch_rx.has_changed()) {
        s.watch_rx.mark_unchanged();
        return Source::Watch;
      }
      const bool finished = producers_done.load() == 4 && channel_items == kItems &&
                            broadcast_seen == kItems && s.watch_rx.borrow() == kItems;
      if (finished) return Source::Stop;
      return std::nullopt;
    };
    while (co_await wait_any(*s.waker, poll) != Source::Stop) {
    }
  };
  auto done = asio::co_spawn(io, consumer(), asio::use_future);
  {
    std::vector<std::jthread> producers;
    producers.emplace_back([&] {
      for (int i = 1; i <= kItems; ++i) s.watch_tx.send(i);
      ++producers_done;
      s.waker->notify();
    });
    producers.emplace_back([&] {
      for (int i = 1; i <= kItems; ++i) {
        while (s.channel_tx.try_send(i) != TrySendResult::Ok) std::this_thread::yield();
      }
      ++producers_done;
      s.waker->notify();
    });
    producers.emplace_back([&] {
      for (int i = 1; i <= kItems; ++i) (void)s.broadcast_tx.send(i);
      ++producers_done;
      s.waker->notify();
    });
    producers.emplace_back([&] {
      for (int i = 1; i <= kItems; ++i) {
        s.notified = true;
        ++notifies_sent;
        s.notify.notify_one();
        if (i % 64 == 0) std::this_thread::yield();
      }
      ++producers_done;
      s.waker->notify();
    });
    run_io(io, 2, 60s);
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready)
      << "stalled: channel " << channel_items << " broadcast " << broadcast_seen << " watch "
      << s.watch_rx.borrow();
  done.get();
  EXPECT_EQ(channel_items, kItems);
  EXPECT_EQ(broadcast_seen, std::uint64_t{kItems});
  EXPECT_GE(notifies, 1);
  EXPECT_LE(notifies, notifies_sent.load());
}

// Cancelling the task ends the wait with operation_aborted and takes nothing;
// a dropped link stops waking, and either side may go first.
TEST(WaitAny, CancelledWaitsAndDroppedLinks) {
  asio::io_context io;
  Sources s(io);
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(io, s.next(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  run_io(io);
  try {
    (void)waiting.get();
    ADD_FAILURE() << "the wait completed";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  // Raced against a timer that wins, the wait takes nothing.
  using namespace asio::experimental::awaitable_operators;
  auto raced = [&]() -> asio::awaitable<std::size_t> {
    auto winner = co_await (s.next() || test_support::short_timer());
    co_return winner.index();
  };
  EXPECT_EQ(run_until_done(io, raced()), 1u);
  ASSERT_EQ(s.channel_tx.try_send(5), TrySendResult::Ok);
  EXPECT_EQ(s.channel_rx.try_recv(), 5) << "still queued for the task";

  const auto before = s.waker->epoch();
  s.links.clear();
  s.watch_tx.send(9);
  (void)s.channel_tx.try_send(9);
  s.notify.notify_one();
  EXPECT_EQ(s.waker->epoch(), before) << "an unlinked source still pokes the waker";

  // A link that outlives its waker, and one that outlives its source.
  auto waker = std::make_unique<Waker>();
  auto [tx, rx] = watch_channel(0);
  auto outlives_waker = waker->wake_on(rx);
  waker.reset();
  tx.send(1);
  Waker other;
  std::optional<WakeLink> outlives_source;
  {
    auto [tx2, rx2] = watch_channel(0);
    outlives_source.emplace(other.wake_on(rx2));
  }
  outlives_source.reset();
}

// Forwarding chains: a notify reaches the waiters of every notifier down the
// chain, after the first one's own.
TEST(WaitAny, ForwardedNotifiesReachTheEndOfAChain) {
  asio::io_context io;
  detail::Notifier first;
  detail::Notifier second;
  detail::Notifier third;
  const auto a = first.forward_to(second);
  const auto b = second.forward_to(third);
  const auto seen = third.epoch();
  auto waiter = asio::co_spawn(io, third.wait(seen), asio::use_future);
  io.poll();
  EXPECT_EQ(third.waiter_count(), 1u);
  first.notify_all();
  run_io(io);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::ready);
  EXPECT_NE(second.epoch(), 0u);
}

}  // namespace
}  // namespace virelant::async
