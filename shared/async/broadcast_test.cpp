/*
 * Drives the broadcast channel from one thread, from coroutines and from many threads. The
 * single-threaded tests send a known run of items and read them back through drain(), which folds
 * items, lags and the end state into numbers, so a whole history compares as one vector. The
 * coroutine tests park a recv() on an io_context and check what ends the wait. An end is dropped
 * by moving it into a scoped local, because a structured binding cannot be destroyed early; that
 * local's destructor then detaches the receiver or lets go of the sender.
 */
#include "shared/async/broadcast.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::run_io;
using test_support::run_until_done;
using test_support::short_timer;

// Drains what try_recv gives until Empty/Closed: values as numbers, a lag as
// -skipped, the final state as 'E' (Empty) or 'C' (Closed).
std::vector<std::int64_t> drain(BroadcastReceiver<int>& rx, char* end) {
  // The loop ends because each pass either moves the receiver forward or returns. A lag is told
  // from an item only by its sign, so tests must send non-negative numbers.
  std::vector<std::int64_t> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.has_value()) {
      out.push_back(*r);
    } else if (r.is_lagged()) {
      out.push_back(-static_cast<std::int64_t>(r.skipped()));
    } else {
      *end = r.is_closed() ? 'C' : 'E';
      return out;
    }
  }
}

TEST(Broadcast, StalledReceiverLosesExactlyTheOldest) {
  // With capacity 4, items 0 to 8 are sent: head is 9, the oldest kept is 9 - 4 = 5, so the
  // receiver gets a lag of 5 and then 5, 6, 7, 8. With capacity 1 only item 5 is left.
  for (std::size_t capacity : {1u, 4u, 16u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = broadcast_channel<int>(capacity);
    const int total = static_cast<int>(capacity) + 5;
    // send() counts the receivers due to see the new item, so it still returns 1 when it
    // overwrites an unread one.
    for (int i = 0; i < total; ++i) EXPECT_EQ(tx.send(i), 1u);

    std::vector<std::int64_t> expected{-5};
    for (int i = 5; i < total; ++i) expected.push_back(i);
    char end = 0;
    EXPECT_EQ(drain(rx, &end), expected);
    EXPECT_EQ(end, 'E');
  }
}

TEST(Broadcast, ReceiverThatKeepsUpSeesEverythingInOrder) {
  auto [tx, rx] = broadcast_channel<int>(2);
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    // Two unread items exactly fill the two slots; draining any later would turn the oldest into a
    // lag.
    if (i % 2 == 1) {
      char end = 0;
      for (auto v : drain(rx, &end)) seen.push_back(v);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Broadcast, SubscribersSeeOnlyLaterItemsAndCopiesShareThePosition) {
  auto [tx, rx] = broadcast_channel<int>(8);
  tx.send(1);
  // Starts at the current head, sequence 1, so item 1 is behind it from the start.
  auto late = tx.subscribe();
  tx.send(2);
  auto copy = rx;  // starts where rx is: before 1
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_EQ(tx.send(3), 3u);

  char end = 0;
  EXPECT_EQ(drain(rx, &end), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(drain(copy, &end), (std::vector<std::int64_t>{1, 2, 3})) << "copies read independently";
  EXPECT_EQ(drain(late, &end), (std::vector<std::int64_t>{2, 3}));
}

// Items sent with no receiver are not kept: a later subscriber (or a copy of
// it) must not see them, nor a lag caused by them.
TEST(Broadcast, SendWithoutReceiversIsDropped) {
  // Moving rx away and destroying it leaves no receiver. Each refused send returns before it
  // touches head, so three sends on two slots overwrite nothing and the new subscriber finds 4 at
  // its first position.
  auto [tx, rx] = broadcast_channel<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.send(2), 0u);
  EXPECT_EQ(tx.send(3), 0u);
  auto sub = tx.subscribe();
  tx.send(4);
  char end = 0;
  EXPECT_EQ(drain(sub, &end), (std::vector<std::int64_t>{4}));
}

// Items are released once every receiver due to read them has done so (or is
// gone), not kept until overwritten.
TEST(Broadcast, ItemsAreReleasedOnceEveryReceiverIsPast) {
  // The pointer's use count shows who still holds the item: one for the local, plus one for the
  // slot or for a copy that was read.
  auto [tx, rx] = broadcast_channel<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(1);
  auto other = tx.subscribe();
  tx.send(item);
  EXPECT_EQ(item.use_count(), 2);

  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  // `other` has not read the item yet, so rx received a copy and the count was 3. Overwriting the
  // result destroys that copy.
  first = Empty{};
  EXPECT_EQ(item.use_count(), 2) << "still due to `other`";
  {
    auto copy = other;  // a copy is due to read it as well
    // Moving hands over the existing claim without adding one, while the copy above added its own.
    // Both claims end unread at the closing brace, and the second detach empties the slot.
    auto gone = std::move(other);
  }
  EXPECT_EQ(item.use_count(), 1) << "every receiver due to read it is gone";
}

TEST(Broadcast, ClosedAfterRemainingItemsAreRead) {
  auto [tx, rx] = broadcast_channel<int>(2);
  // Copies share one link, so the channel closes only when both tx and tx2 are gone.
  auto tx2 = tx;
  tx.send(1);
  tx.send(2);
  tx.send(3);  // rx lags by one
  { auto gone = std::move(tx); }
  char end = 0;
  EXPECT_EQ(drain(rx, &end), (std::vector<std::int64_t>{-1, 2, 3}));
  EXPECT_EQ(end, 'E') << "a sender copy is still alive";
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx.try_recv().is_closed());
  // The closed flag lives in the shared state, so a copy made after the close sees it too.
  auto late = rx;
  EXPECT_TRUE(late.try_recv().is_closed());
}

TEST(Broadcast, AwaitingReceiverWakesWithClosedWhenLastSenderDrops) {
  asio::io_context io;
  auto [tx, rx] = broadcast_channel<int>(4);
  // Unset means the coroutine has not finished, which differs from finishing with false.
  std::optional<bool> closed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await rx.recv();
        closed = r.is_closed();
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(closed.has_value());
  { auto gone = std::move(tx); }
  run_io(io);
  EXPECT_EQ(closed, true);
}

TEST(Broadcast, CancelledRecvLeavesReceiverWorking) {
  asio::io_context io;
  auto [tx, rx] = broadcast_channel<std::string>(4);
  auto got = run_until_done(io, [&]() -> asio::awaitable<std::string> {
    auto raced = co_await (rx.recv() || short_timer());
    // Index 1 is the timer. The losing recv() had found nothing and left its position alone, so
    // the item sent next must reach the second recv().
    if (raced.index() != 1) co_return "recv won the race";
    tx.send("after");
    auto r = co_await rx.recv();
    co_return r.has_value() ? *r : "no value";
  }());
  EXPECT_EQ(got, "after");
}

// Senders on plain threads, receivers on a multi-threaded context, a capacity
// small enough to force lag: for every receiver, received + skipped must equal
// what was sent, and each sender's items must arrive in order.
TEST(Broadcast, StressLagAccountingIsExact) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 2000;
  constexpr int kReceivers = 6;
  for (int round = 0; round < 4; ++round) {
    asio::io_context io;
    auto [tx, rx] = broadcast_channel<std::pair<int, int>>(8);
    std::vector<BroadcastReceiver<std::pair<int, int>>> receivers;
    // Subscribing before the first send makes every receiver due for all 6000 items. The original
    // rx is dropped because nobody would read from it.
    for (int r = 0; r < kReceivers; ++r) receivers.push_back(tx.subscribe());
    { auto unused = std::move(rx); }

    std::atomic<std::uint64_t> accounted{0};
    std::atomic<bool> out_of_order{false};
    for (auto& receiver : receivers) {
      // The lambda is passed uncalled, so co_spawn keeps the closure, and the receiver captured in
      // it, alive while the coroutine runs.
      asio::co_spawn(
          io,
          [&accounted, &out_of_order, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
            std::vector<int> last(kSenders, -1);
            std::uint64_t count = 0;
            for (;;) {
              auto result = co_await r.recv();
              if (result.is_closed()) break;
              if (result.is_lagged()) {
                count += result.skipped();
                continue;
              }
              const auto [sender, seq] = *result;
              // Lag may leave gaps, so numbers need only rise, not follow one another; -1 lets the
              // first item, 0, pass.
              if (seq <= last[sender]) out_of_order = true;
              last[sender] = seq;
              ++count;
            }
            accounted += count;
          },
          asio::detached);
    }
    {
      std::jthread runner([&io] { run_io(io, 4); });
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, copy = tx] {
          // The capture is const in a non-mutable lambda and send() is not a const method, hence
          // the second copy.
          auto sender = copy;
          for (int i = 0; i < kPerSender; ++i) sender.send({s, i});
        });
      }
      // Clearing joins the sending threads. `gone`, declared last, is then destroyed first and
      // closes the channel before runner joins; a sender that outlived that join would leave the
      // receivers waiting and the join stuck.
      senders.clear();
      auto gone = std::move(tx);
    }
    // Six receivers times 3 * 2000 items: 36000 in each round.
    EXPECT_EQ(accounted.load(), std::uint64_t{kReceivers} * kSenders * kPerSender);
    EXPECT_FALSE(out_of_order.load());
  }
}

TEST(Broadcast, ZeroCapacityIsRejected) { EXPECT_THROW(broadcast_channel<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace virelant::async
