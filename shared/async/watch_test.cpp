/*
 * Exercises the watch channel from both ends: has_changed(), borrow() and the marking calls on one
 * thread, changed(), wait_for() and wait_until_true() as coroutines on an io_context, and
 * wait_changed_for() against a plain thread. What the checks lean on is the version counter: a
 * send raises it, and a receiver compares it with the number it last saw. Dropping the last sender
 * closes the channel, and the tests do that by moving tx into a short-lived local. The closing
 * stress test runs senders and waiters against each other on several threads.
 */
#include "shared/async/watch.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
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

TEST(Watch, SeenVersionIsPerReceiverCopy) {
  auto [tx, rx] = watch_channel(1);
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen

  tx.send(2);
  // Version is now 1 while rx has seen 0, and the copy takes over that 0. Updating rx below sets
  // its own number to 1 and leaves the copy at 0, so the copy still reports a change.
  auto copy = rx;  // inherits "not seen yet"
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_TRUE(rx.has_changed()) << "borrow must not mark seen";
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed()) << "copies keep their own seen version";

  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed()) << "a new subscriber has seen the current value";
  EXPECT_EQ(late.borrow(), 2);

  // Sets the seen number to version - 1, here 0 against version 1, without touching the channel or
  // other receivers.
  late.mark_changed();
  EXPECT_TRUE(late.has_changed());
  late.mark_unchanged();
  EXPECT_FALSE(late.has_changed());

  tx.send(2);  // same value still counts as a change
  EXPECT_TRUE(late.has_changed());
}

TEST(Watch, ReceiverCountFollowsCopiesMovesAndDrops) {
  auto [tx, rx] = watch_channel(std::string("a"));
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    // The count goes 1 to 2 with the copy, stays 2 over the move because the source is left empty,
    // and reaches 3 with the subscription.
    auto copy = rx;
    auto moved = std::move(copy);
    auto sub = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
    // The operator takes its argument by value, so the count rises to 4 for a moment; after the
    // swap the parameter carries away the old state of sub and brings it back to 3.
    sub = moved;  // assignment releases the old one
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Watch, SendIfModified) {
  auto [tx, rx] = watch_channel(10);
  // Returning false leaves the version at 0 and wakes nobody, so a callback that changes the value
  // must return true for receivers to notice.
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(tx.send_if_modified([](int& v) {
    v += 5;
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 15);

  // A throwing update may have changed the value: receivers must hear of it.
  EXPECT_THROW(tx.send_if_modified([](int& v) -> bool {
    v = 99;
    throw std::runtime_error("half way");
  }),
               std::runtime_error);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 99);
}

TEST(Watch, ChangedReportsNewerValueBeforeClose) {
  asio::io_context io;
  auto [tx, rx] = watch_channel(0);
  tx.send(1);
  {
    auto gone = std::move(tx);  // last sender dropped after a send
  }
  // The unseen version 1 is reported before the close, giving true; after that nothing newer
  // exists, so each further call gives false instead of waiting. The receiver is a parameter, so
  // the coroutine frame holds its own copy.
  auto results = run_until_done(io, [](WatchReceiver<int> receiver) -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await receiver.changed());
    co_return out;
  }(rx));
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

// The receiver is already waiting when the last of several sender copies goes.
TEST(Watch, AwaitingReceiverWakesWhenLastSenderCopyDrops) {
  asio::io_context io;
  auto [tx, rx] = watch_channel(0);
  // Moving tx into b leaves a and b as the two live senders; a sender left in tx would keep the
  // channel open after both resets.
  std::optional<WatchSender<int>> a(tx), b(std::move(tx));
  std::optional<bool> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await rx.changed(); }, asio::detached);
  io.poll();
  a.reset();
  io.poll();
  EXPECT_FALSE(result.has_value()) << "one sender copy is still alive";
  b.reset();
  run_io(io);
  // Comparing the optional itself also fails when the coroutine has not finished, since an empty
  // optional is not equal to false.
  EXPECT_EQ(result, false);
}

TEST(Watch, CancelledChangedLeavesReceiverWorking) {
  asio::io_context io;
  auto [tx, rx] = watch_channel(0);
  auto outcome = run_until_done(io, [&]() -> asio::awaitable<int> {
    auto raced = co_await (rx.changed() || short_timer());
    // Index 1 means the timer won and changed() was cancelled while waiting. It had marked nothing
    // seen, so the send that follows is still newer. The results -1 and -2 tell the two ways to
    // fail apart.
    if (raced.index() != 1) co_return -1;
    tx.send(5);
    const bool changed = co_await rx.changed();
    co_return changed ? rx.borrow() : -2;
  }());
  EXPECT_EQ(outcome, 5);
}

TEST(Watch, BlockingWaitChangedFor) {
  auto [tx, rx] = watch_channel(0);
  EXPECT_FALSE(rx.wait_changed_for(10ms)) << "timeout";

  // The sleep makes it likely that the wait starts first, but the result does not depend on it: a
  // send that comes earlier is found by the version check before any waiting.
  std::jthread sender([&tx] {
    std::this_thread::sleep_for(5ms);
    tx.send(1);
  });
  EXPECT_TRUE(rx.wait_changed_for(5s));
  EXPECT_FALSE(rx.has_changed()) << "the change was marked seen";
  // The thread uses tx by reference, so it must finish before tx is moved from below.
  sender.join();

  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.wait_changed_for(5s)) << "closed";
}

TEST(Watch, WaitForPredicate) {
  asio::io_context io;
  auto [tx, rx] = watch_channel(0);
  tx.send(3);

  // Version 1 is unseen here, yet wait_for() tests the value and not the version; 3 passes at once
  // and is marked seen.
  auto got = run_until_done(io, rx.wait_for([](int v) { return v >= 3; }));
  EXPECT_EQ(got, 3) << "the current value is checked first";
  EXPECT_FALSE(rx.has_changed());

  std::jthread sender([&tx] {
    for (int i = 4; i <= 10; ++i) tx.send(i);
  });
  // Sends replace one another, so the waiter may miss 8 and return 9 or 10, which is why only a
  // lower bound is checked. The last value, 10, also passes, so finishing late cannot strand the
  // waiter.
  got = run_until_done(io, rx.wait_for([](int v) { return v >= 8; }));
  EXPECT_GE(got, 8);
  sender.join();

  { auto gone = std::move(tx); }
  EXPECT_THROW(run_until_done(io, rx.wait_for([](int v) { return v > 100; })), WatchClosedError);
}

TEST(Watch, WaitUntilTrue) {
  struct Case {
    const char* name;
    bool initial;
    bool send_true;
    bool drop_sender;
  };
  const Case cases[] = {
      {"already true (receiver made after the change)", true, false, false},
      {"turns true", false, true, false},
      {"sender gone", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = watch_channel(c.initial);
    bool done = false;
    // The lambda captures nothing and gets the receiver and flag as parameters, which live in the
    // coroutine frame for as long as it is suspended.
    asio::co_spawn(
        io,
        [](WatchReceiver<bool> r, bool* flag) -> asio::awaitable<void> {
          co_await wait_until_true(std::move(r));
          *flag = true;
        }(rx, &done),
        asio::detached);
    io.poll();
    // With an initial true the coroutine ends on its first look, although that value already
    // counts as seen; the other cases must still be waiting here.
    EXPECT_EQ(done, c.initial);
    if (c.send_true) tx.send(true);
    if (c.drop_sender) {
      auto gone = std::move(tx);
    }
    run_io(io);
    EXPECT_TRUE(done);
  }
}

// Senders on plain threads, waiters on a multi-threaded context: every waiter
// sees values in order and ends with the last one.
TEST(Watch, StressManySendersAndWaiters) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  constexpr int kWaiters = 8;
  for (int round = 0; round < 5; ++round) {
    asio::io_context io;
    auto [tx, rx] = watch_channel(std::pair<int, int>{-1, 0});  // (sender, sequence)
    std::atomic<int> finished{0};
    std::atomic<bool> out_of_order{false};
    for (int w = 0; w < kWaiters; ++w) {
      asio::co_spawn(
          io,
          [&finished, &out_of_order, r = rx]() mutable -> asio::awaitable<void> {
            std::vector<int> last(kSenders, 0);
            for (;;) {
              const bool changed = co_await r.changed();
              if (!changed) break;
              // borrow() may return a later value than the one changed() just marked. The next
              // changed() then reports that later version and the same pair is read twice, so an
              // equal sequence is accepted and only a smaller one is an error.
              const auto [sender, seq] = r.borrow();
              // The initial pair has sender -1, which must not be used as an index into last.
              if (sender < 0) continue;
              if (seq < last[sender]) out_of_order = true;
              last[sender] = seq;
            }
            finished.fetch_add(1);
          },
          asio::detached);
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        // The captured copy is const inside this lambda and send() is not, so the loop sends
        // through a fresh copy.
        senders.emplace_back([s, copy = tx] {
          for (int i = 1; i <= kPerSender; ++i) {
            auto sender = copy;  // copies come and go while others send
            sender.send({s, i});
          }
        });
      }
      std::jthread runner([&io] { run_io(io, 4); });
      // Destroying the jthreads joins them, so the sends are done before tx is given up. At the
      // end of the block gone is destroyed before runner, which closes the channel and lets the
      // waiters finish before runner is joined.
      senders.clear();
      auto gone = std::move(tx);
    }
    EXPECT_EQ(finished.load(), kWaiters);
    EXPECT_FALSE(out_of_order.load());
  }
}

}  // namespace
}  // namespace virelant::async
