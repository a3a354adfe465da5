/*
 * Tests the stored permit, a wake-up from another thread, and closing. Waits return true for a
 * permit taken and false for a timeout or a close, so the expected pairs tell these apart by
 * order.
 */
#include "shared/async/async_notify.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_until_done;

// Notifies with nobody waiting are kept as one permit, not counted.
TEST(AsyncNotify, StoresOnePermit) {
  asio::io_context io;
  AsyncNotify notify;
  notify.notify_one();
  notify.notify_one();
  auto waits = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    const bool first = co_await notify.wait_for(1s);
    // The first wait took the only permit, so this one runs into its timeout.
    const bool second = co_await notify.wait_for(20ms);
    co_return std::pair{first, second};
  };
  EXPECT_EQ(run_until_done(io, waits()), std::pair(true, false));
}

TEST(AsyncNotify, NotifyFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  AsyncNotify notify;
  std::atomic<bool> waiting{false};
  std::jthread other([&] {
    while (!waiting) std::this_thread::sleep_for(1ms);
    // The pause gives the coroutine time to suspend after raising the flag. Should the notify
    // still come first, the stored permit makes wait() return true anyway.
    std::this_thread::sleep_for(5ms);
    notify.notify_one();
  });
  auto wait = [&]() -> asio::awaitable<bool> {
    waiting = true;
    co_return co_await notify.wait();
  };
  EXPECT_TRUE(run_until_done(io, wait(), 2));
}

// Close wakes the waiter with false, and every later wait, timed or not,
// returns false at once even with a permit stored.
TEST(AsyncNotify, CloseEndsEveryWait) {
  asio::io_context io;
  AsyncNotify notify;
  // Starts true so that only the wait's own result can turn it false.
  bool woken = true;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woken = co_await notify.wait(); }, asio::detached);
  // Runs the coroutine up to its suspension, so that close() meets a parked waiter.
  io.poll();
  notify.close();
  // Stores a permit after the close; waits check the closed flag first, so it must not turn their
  // result true.
  notify.notify_one();
  auto later = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    const bool plain = co_await notify.wait();
    const bool timed = co_await notify.wait_for(10s);
    co_return std::pair{plain, timed};
  };
  EXPECT_EQ(run_until_done(io, later()), std::pair(false, false));
  EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace virelant::async
