#include "shared/async/notifier.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "shared/async/test_support.hpp"

namespace virelant::async::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::run_io;

asio::awaitable<void> short_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Notifier, WaitCompletesAtOnceWhenEpochAlreadyMoved) {
  asio::io_context io;
  Notifier n;
  const auto seen = n.epoch();
  n.notify_all();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await n.wait(seen);
        done = true;
      },
      asio::detached);
  run_io(io);
  EXPECT_TRUE(done);
  EXPECT_EQ(n.waiter_count(), 0u);
}

// A pending wait counts as work: run() must not return before a notify from
// another thread completes it.
TEST(Notifier, PendingWaitKeepsContextRunningUntilNotified) {
  asio::io_context io;
  Notifier n;
  std::atomic<bool> done{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await n.wait(n.epoch());
        done = true;
      },
      asio::detached);
  std::jthread notifier([&] {
    while (n.waiter_count() == 0) std::this_thread::sleep_for(1ms);
    n.notify_all();
  });
  run_io(io);
  EXPECT_TRUE(done);
}

// Both ways of cancelling a wait: losing an `||` race and a per-operation
// cancellation signal. Either must remove the waiter and leave the notifier
// usable.
TEST(Notifier, CancelledWaitLeavesNoWaiterBehind) {
  asio::io_context io;
  Notifier n;

  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto result = co_await (n.wait(n.epoch()) || short_timer());
        timer_won = result.index() == 1;
      },
      asio::detached);
  run_io(io);
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(n.waiter_count(), 0u);

  asio::cancellation_signal signal;
  bool aborted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await n.wait(n.epoch());
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.restart();
  io.poll();
  EXPECT_EQ(n.waiter_count(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  run_io(io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(n.waiter_count(), 0u);

  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await n.wait(n.epoch());
        woken = true;
      },
      asio::detached);
  io.restart();
  io.poll();
  n.notify_all();
  run_io(io);
  EXPECT_TRUE(woken);
}

// Destroying the context with a wait pending must destroy the waiting
// coroutine (and what it holds) instead of leaking it or touching a dead
// context later.
TEST(Notifier, ContextDestructionReleasesPendingWaiters) {
  Notifier n;
  auto held = std::make_shared<int>(7);
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&n, copy = held]() -> asio::awaitable<void> { co_await n.wait(n.epoch()); }, asio::detached);
    io.poll();
    EXPECT_EQ(n.waiter_count(), 1u);
  }
  EXPECT_EQ(n.waiter_count(), 0u);
  EXPECT_EQ(held.use_count(), 1);
  n.notify_all();  // nothing left to wake
}

// A connection's tasks run on strands of their own over the connection's
// strand; a woken waiter must resume inside both, whether a task of the same
// connection or another thread woke it.
TEST(Notifier, WaiterOnNestedStrandsResumesInsideThem) {
  for (const bool from_same_connection : {true, false}) {
    SCOPED_TRACE(from_same_connection ? "woken by a task of the connection" : "woken by another thread");
    asio::io_context io(2);
    auto connection = asio::make_strand(io.get_executor());
    auto waiter_strand = asio::make_strand(asio::any_io_executor(connection));
    auto other_strand = asio::make_strand(asio::any_io_executor(connection));
    Notifier n;
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    asio::co_spawn(
        waiter_strand,
        [&]() -> asio::awaitable<void> {
          co_await n.wait(n.epoch());
          inside = waiter_strand.running_in_this_thread() && connection.running_in_this_thread();
          done = true;
        },
        asio::detached);
    std::jthread outside;
    if (from_same_connection) {
      asio::co_spawn(
          other_strand,
          [&]() -> asio::awaitable<void> {
            while (n.waiter_count() == 0) co_await short_timer();
            n.notify_all();
          },
          asio::detached);
    } else {
      outside = std::jthread([&] {
        while (n.waiter_count() == 0) std::this_thread::sleep_for(1ms);
        n.notify_all();
      });
    }
    run_io(io, 2);
    EXPECT_TRUE(done);
    EXPECT_TRUE(inside);
  }
}

TEST(Notifier, BlockingWait) {
  Notifier n;
  EXPECT_FALSE(n.wait_until(n.epoch(), std::chrono::steady_clock::now() + 10ms));

  const auto seen = n.epoch();
  std::jthread t([&] {
    std::this_thread::sleep_for(5ms);
    n.notify_all();
  });
  EXPECT_TRUE(n.wait_until(seen, std::chrono::steady_clock::now() + 5s));
}

}  // namespace
}  // namespace virelant::async::detail
