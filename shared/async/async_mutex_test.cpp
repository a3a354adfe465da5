/*
 * Tests the mutex's queue on an io_context driven by hand: a guard from try_lock blocks the
 * coroutines, then its release shows who gets the lock next.
 */
#include "shared/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "shared/async/task.hpp"
#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  net::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.owns_lock());
  // A failed try_lock draws no ticket, so it leaves the queue unchanged.
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    net::co_spawn(
        io,
        [&mutex, &order, i]() -> net::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
        },
        net::detached);
    // Polling inside the loop parks each coroutine before the next starts. The held guard has
    // ticket 0, so coroutines 0, 1 and 2 draw tickets 1, 2 and 3.
    io.poll();
  }
  EXPECT_TRUE(order.empty());
  held.release();
  test_support::run_io(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Each coroutine's guard releases as its frame ends, so the lock is free again.
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, AGivenUpWaiterLosesItsTurnAndAThreadCanRelease) {
  net::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  bool gave_up = false;
  bool later_got_it = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // Index 1 means the timer won. The cancelled lock() leaves ticket 1 as abandoned, so the
        // later release steps from 0 past 1 to ticket 2, the next waiter's.
        auto raced = co_await (mutex.lock() || test_support::short_timer());
        gave_up = raced.index() == 1;
      },
      net::detached);
  test_support::run_io(io);
  ASSERT_TRUE(gave_up);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto guard = co_await mutex.lock();
        later_got_it = true;
      },
      net::detached);
  io.poll();
  EXPECT_FALSE(later_got_it);
  // The guard moves to a plain thread, which releases it there.
  std::thread releaser([g = std::move(held)]() mutable { g.release(); });
  releaser.join();
  test_support::run_io(io);
  EXPECT_TRUE(later_got_it);
}

}  // namespace
}  // namespace virelant::async
