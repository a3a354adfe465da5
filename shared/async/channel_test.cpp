/*
 * Checks the bounded queue and the one-value oneshot: what a refused, waiting, cancelled or closed
 * operation returns, and what happens to the value involved. Most waiting tests first let a
 * coroutine run until it parks, then change the other end and look at how the wait finished. The
 * blocking receive calls run on the test thread, with a helper thread acting as the sender. A
 * stress test mixes both kinds of producers against one consumer and relies on the last sender
 * going away to end the consumer's loop.
 */
#include "shared/async/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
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

#include "shared/async/oneshot.hpp"
#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::run_io;
using test_support::run_until_done;
using test_support::short_timer;

TEST(Channel, TrySendRespectsCapacityAndKeepsRefusedValue) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(2);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(1)), TrySendResult::Ok);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(2)), TrySendResult::Ok);
  auto third = std::make_unique<int>(3);
  // std::move is only a cast here: push() returns Full before it builds a queue element, so
  // `third` keeps its pointer and can be sent again below.
  EXPECT_EQ(tx.try_send(std::move(third)), TrySendResult::Full);
  ASSERT_NE(third, nullptr) << "a refused value stays with the caller";

  // The first star opens the optional, the second the pointer; both temporaries live until the end
  // of the statement.
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(std::move(third)), TrySendResult::Ok);
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(**rx.try_recv(), 3);
  EXPECT_FALSE(rx.try_recv().has_value());

  rx.close();
  auto fourth = std::make_unique<int>(4);
  // The queue is empty and has room, so the refusal comes from the closed flag alone.
  EXPECT_EQ(tx.try_send(std::move(fourth)), TrySendResult::Closed);
  EXPECT_NE(fourth, nullptr);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, SendWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(1);
  int sent = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          const bool ok = co_await tx.send(i);
          if (ok) ++sent;
        }
      },
      asio::detached);
  // Runs the coroutine until it parks: item 0 takes the only slot and the send of 1 finds the
  // queue full.
  io.poll();
  EXPECT_EQ(sent, 1) << "the second send waits for room";
  // Taking from a full queue wakes the sender, but it queues 1 only when the context is polled
  // again. An empty optional would not equal 0, so this also proves that an item was there.
  EXPECT_EQ(rx.try_recv(), 0);
  io.poll();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(rx.try_recv(), 1);
  run_io(io);
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(rx.try_recv(), 2);
}

// The waiting side must wake with the "no more" answer whichever end goes.
TEST(Channel, CloseWakesTheWaitingSide) {
  enum class Waiter { Receiver, Sender };
  enum class Trigger { LastSenderDropped, ReceiverDropped, ReceiverClosed };
  struct Case {
    const char* name;
    Waiter waiter;
    Trigger trigger;
  };
  const Case cases[] = {
      {"recv, last sender copy dropped", Waiter::Receiver, Trigger::LastSenderDropped},
      {"send on full queue, receiver dropped", Waiter::Sender, Trigger::ReceiverDropped},
      {"send on full queue, receiver closed", Waiter::Sender, Trigger::ReceiverClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx_value] = bounded_channel<int>(1);
    // An optional lets a case destroy its end on demand with reset(), which a structured binding
    // does not allow.
    std::optional<ChannelReceiver<int>> rx(std::move(rx_value));
    std::optional<ChannelSender<int>> tx_copy(tx);
    // Unset while the coroutine is still parked; afterwards it tells whether the wait ended
    // without a transfer.
    std::optional<bool> woke_with_nothing;
    if (c.waiter == Waiter::Receiver) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto item = co_await rx->recv();
            woke_with_nothing = !item.has_value();
          },
          asio::detached);
    } else {
      // Fills the only slot, so the send(1) below has to wait.
      ASSERT_EQ(tx.try_send(0), TrySendResult::Ok);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            const bool sent = co_await tx_copy->send(1);
            woke_with_nothing = !sent;
          },
          asio::detached);
    }
    io.poll();
    EXPECT_FALSE(woke_with_nothing.has_value());
    switch (c.trigger) {
      case Trigger::LastSenderDropped: {
        auto gone = std::move(tx);
        io.poll();
        EXPECT_FALSE(woke_with_nothing.has_value()) << "a sender copy is still alive";
        tx_copy.reset();
        break;
      }
      case Trigger::ReceiverDropped:
        // Destroying the receiver also empties the queue, yet the woken sender gets Closed and not
        // the free room, because push() looks at the closed flag before the size.
        rx.reset();
        break;
      case Trigger::ReceiverClosed:
        // Item 0 stays queued here, so the queue is still full; the flag is checked first and the
        // sender stops waiting.
        rx->close();
        break;
    }
    run_io(io);
    EXPECT_EQ(woke_with_nothing, true);
  }
}

TEST(Channel, QueuedItemsSurviveCloseAndSenderLoss) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(4);
  tx.try_send(1);
  tx.try_send(2);
  // Both end conditions are set before anything is read. recv() looks at the queue first, so 1 and
  // 2 still come out and only the third call returns nullopt.
  rx.close();
  { auto gone = std::move(tx); }
  auto got = run_until_done(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) break;
      out.push_back(*item);
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, RecvBlockingReportsWhyNothingCame) {
  auto [tx, rx] = bounded_channel<int>(1);
  RecvStatus status{};
  // The sender is alive and silent, so only the deadline can end this wait.
  EXPECT_EQ(rx.recv_blocking(10ms, &status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::TimedOut);

  std::jthread producer([&tx] {
    std::this_thread::sleep_for(5ms);
    tx.try_send(7);
  });
  // Five seconds is just an upper bound: the push into the empty queue wakes the receiver early.
  EXPECT_EQ(rx.recv_blocking(5s, &status), 7);
  EXPECT_EQ(status, RecvStatus::Received);
  // The thread uses tx by reference, so it must have finished before tx is moved away.
  producer.join();

  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_blocking(5s, &status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::Closed);
}

// A cancelled recv takes nothing; a cancelled send queues nothing; both ends
// keep working afterwards.
TEST(Channel, CancelledOperationsHaveNoEffect) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(1);
  auto got = run_until_done(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    // Nothing is queued and the sender is alive, so recv() cannot finish and the timer, index 1,
    // has to win.
    auto raced_recv = co_await (rx.recv() || short_timer());
    // An early return leaves `out` empty or short, which the final comparison reports as a
    // failure.
    if (raced_recv.index() != 1) co_return out;

    // Takes the only slot, so the send(2) in the next race finds no room until it is cancelled.
    tx.try_send(1);
    auto raced_send = co_await (tx.send(2) || short_timer());
    if (raced_send.index() != 1) co_return out;

    auto first = co_await rx.recv();
    out.push_back(first.value_or(-1));
    // If the cancelled send had queued its value after all, the next item read would be 2 and not
    // 3.
    const bool sent = co_await tx.send(3);
    if (sent) {
      auto second = co_await rx.recv();
      out.push_back(second.value_or(-1));
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

// Producers on plain threads (try_send with retry) and coroutines (send),
// one consumer: every item arrives exactly once, in order per producer.
TEST(Channel, StressManyProducersOneConsumer) {
  constexpr int kThreadProducers = 3;
  constexpr int kCoroutineProducers = 3;
  constexpr int kPerProducer = 1000;
  constexpr int kProducers = kThreadProducers + kCoroutineProducers;
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<std::pair<int, int>>(4);
    // Holds the next number expected from each producer. This queue loses nothing, so the test is
    // for equality, which catches a gap, a repeat and a swap alike.
    std::vector<int> next(kProducers, 0);
    bool in_order = true;
    // This counter, like in_order and next, needs no atomic: one coroutine writes them, and the
    // test reads them only after runner has joined.
    int received = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await rx.recv();
            if (!item) break;
            auto [producer, seq] = *item;
            if (seq != next[producer]) in_order = false;
            next[producer] = seq + 1;
            ++received;
          }
        },
        asio::detached);
    // Each coroutine owns a sender copy, so the consumer cannot see the end of the queue while one
    // of them still has items to send.
    for (int p = kThreadProducers; p < kProducers; ++p) {
      asio::co_spawn(
          io,
          [p, sender = tx]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i) co_await sender.send({p, i});
          },
          asio::detached);
    }
    {
      std::jthread runner([&io] { run_io(io, 4); });
      std::vector<std::jthread> producers;
      for (int p = 0; p < kThreadProducers; ++p) {
        // The thread never waits on the channel: it yields and tries again while the queue is
        // full, with a fresh pair for each attempt.
        producers.emplace_back([p, sender = tx]() mutable {
          for (int i = 0; i < kPerProducer; ++i) {
            while (sender.try_send(std::pair{p, i}) == TrySendResult::Full) std::this_thread::yield();
          }
        });
      }
      // Joins the producer threads and frees their sender copies. `gone` then dies before runner
      // joins, which lets the consumer finish once the coroutines are done too.
      producers.clear();
      auto gone = std::move(tx);
    }
    // Six producers with 1000 items each: 6000.
    EXPECT_EQ(received, kProducers * kPerProducer);
    EXPECT_TRUE(in_order);
  }
}

TEST(Oneshot, DeliversOnceOrReportsTheMissingSender) {
  asio::io_context io;
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(5)));
    // Refused even though the first value has not been received yet.
    EXPECT_FALSE(tx.send(std::make_unique<int>(6))) << "only one value";
    auto got = run_until_done(io, rx.recv());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 5);
  }
  {
    auto [tx, rx] = oneshot<int>();
    // The outer optional tells whether recv() has finished, the inner one is its answer; a single
    // level could not tell "still waiting" from "no value".
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
    // The block above already ran this context, and a stopped context would ignore poll().
    io.restart();
    io.poll();
    EXPECT_FALSE(got.has_value());
    { auto gone = std::move(tx); }
    run_io(io);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt) << "sender dropped without sending";
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Oneshot, RecvBlocking) {
  RecvStatus status{};
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.recv_blocking(10ms, &status), std::nullopt);
    EXPECT_EQ(status, RecvStatus::TimedOut);
    // The thread owns the sender, which goes away with it. The value was sent first, so the
    // receiver must report it and not the loss of the sender.
    std::jthread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      tx.send(9);
    });
    EXPECT_EQ(rx.recv_blocking(5s, &status), 9);
    EXPECT_EQ(status, RecvStatus::Received);
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Whether the sender is dropped before or during the wait, the answer has to be Closed and not
    // a timeout.
    std::jthread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rx.recv_blocking(5s, &status), std::nullopt);
    EXPECT_EQ(status, RecvStatus::Closed);
  }
}

// With capacity 0 an empty queue would already count as full, and a send would wait until the
// receiver closed.
TEST(Channel, ZeroCapacityIsRejected) { EXPECT_THROW(bounded_channel<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace virelant::async
