/*
 * Checks the gate's limit, its first come, first served order and the return of places. Coroutines
 * on an io_context ask for permits that are kept in variables outside them, so a place stays taken
 * after the coroutine ends and the test decides when to free it. running() and waiting() are read
 * between steps, while nothing is running on the context.
 */
#include "shared/async/work_gate.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

TEST(WorkGate, AtMostCapacityRunAndTheRestGoInInArrivalOrder) {
  net::io_context io;
  WorkGate gate(2);
  std::vector<int> order;
  std::vector<WorkGate::Permit> permits(5);
  for (int i = 0; i < 5; ++i) {
    net::co_spawn(
        io,
        [&, i]() -> net::awaitable<void> {
          // Keeping the permit in the vector holds the place; a local one would free it as the
          // coroutine returned and let the next waiter in.
          permits[static_cast<std::size_t>(i)] = co_await gate.enter();
          order.push_back(i);
        },
        net::detached);
    // A spawn that finished at once leaves the context stopped.
    io.restart();
    // Polling after each spawn lets coroutine i reach the gate before i + 1 exists, which fixes
    // the arrival order. 0 and 1 get in, 2 holds the head of the line, and 3 and 4 queue behind
    // it.
    io.poll();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(gate.running(), 2u);
  EXPECT_EQ(gate.waiting(), 3u);
  // Whichever place frees up, the longest waiter takes it.
  permits[1].release();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  permits[0].release();
  permits[2].release();
  test_support::run_io(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.running(), 2u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(WorkGate, AWaiterThatGivesUpLosesItsTurnAndAThreadCanRelease) {
  net::io_context io;
  WorkGate gate(1);
  auto held = test_support::run_until_done(io, gate.enter());
  ASSERT_TRUE(held.held());
  bool gave_up = false;
  bool later_in = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto raced = co_await (gate.enter() || test_support::short_timer());
        // Index 1 means the timer finished first, which cancels enter() while it stands at the
        // head of the line.
        gave_up = raced.index() == 1;
      },
      net::detached);
  WorkGate::Permit later;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        later = co_await gate.enter();
        later_in = true;
      },
      net::detached);
  test_support::run_io(io, 1, std::chrono::milliseconds(100));
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(later_in);
  // The cancelled waiter has taken itself off the count, so the 1 is the later coroutine, now at
  // the head but blocked by the held permit.
  EXPECT_EQ(gate.waiting(), 1u);
  // The permit moves to a plain thread, which gives the place back there.
  std::thread releaser([p = std::move(held)]() mutable { p.release(); });
  releaser.join();
  test_support::run_io(io);
  EXPECT_TRUE(later_in);
  // The place counted here belongs to later, which outlives its coroutine.
  EXPECT_EQ(gate.running(), 1u);
}

}  // namespace
}  // namespace virelant::async
