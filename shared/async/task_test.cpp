/*
 * Exercises spawn() and TaskHandle through the ways a task can end: returning, throwing, being
 * aborted, or losing its io_context. Apart from the empty-handle test, each test spawns onto a
 * local io_context and drives it with poll() and run_io(), on the test thread or on helper threads
 * while the test thread blocks or aborts. Outcomes are compared only once the task should have
 * ended, because outcome() also says Completed for a pending task.
 */
#include "shared/async/task.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/async/broadcast.hpp"
#include "shared/async/channel.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/async/test_support.hpp"
#include "shared/async/watch.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_io;

TEST(Task, OutcomeOfEachEnding) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    bool abort;
    TaskOutcome expected;
  };
  const std::vector<Case> cases = {
      {"returns", []() -> asio::awaitable<void> { co_return; }, false, TaskOutcome::completed()},
      {"throws",
       []() -> asio::awaitable<void> {
         co_await sleep_for(0ms);
         throw std::runtime_error("capture back end lost");
       },
       false, TaskOutcome::failed("capture back end lost")},
      {"aborted while sleeping", []() -> asio::awaitable<void> { co_await sleep_for(10s); }, true,
       TaskOutcome::aborted()},
      {"swallows the abort and returns",
       []() -> asio::awaitable<void> {
         // The catch takes the operation_aborted of the sleep, so the body returns normally and
         // the outcome is Completed although abort() was called.
         try {
           co_await sleep_for(10s);
         } catch (const std::exception&) {
         }
       },
       true, TaskOutcome::completed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto handle = spawn(io.get_executor(), c.body, c.name);
    EXPECT_EQ(handle.name(), c.name);
    // poll() runs what is ready and does not wait, so the abort cases are parked in their 10 s
    // sleep here, while the one that returns at once may already be finished.
    io.poll();
    EXPECT_FALSE(handle.is_finished() && c.abort);
    if (c.abort) handle.abort();
    // The restart() inside run_io() matters: the context is left stopped when poll() finds no work
    // left.
    run_io(io);
    ASSERT_TRUE(handle.is_finished());
    EXPECT_EQ(handle.outcome(), c.expected);
  }
}

// Every primitive of this folder must let an aborted task go promptly, and
// must keep working for others afterwards.
TEST(Task, AbortReachesEveryKindOfWait) {
  struct Case {
    const char* name;
    // Builds the blocked task; `check` then proves the primitive still works.
    std::function<asio::awaitable<void>()> blocked;
    std::function<bool()> check;
  };
  auto [wtx, wrx] = watch_channel(0);
  auto [btx, brx] = broadcast_channel<int>(4);
  auto [ctx, crx] = bounded_channel<int>(1);
  auto [full_tx, full_rx] = bounded_channel<int>(1);
  auto [otx, orx] = oneshot<int>();
  // Fills the single slot, so send(1) has to wait. The case's check then reads 0 and after it
  // nothing, which proves that the aborted send left no item behind.
  full_tx.try_send(0);
  // Nothing runs this context, so the task on it stays pending and a join on it blocks until
  // aborted.
  asio::io_context other_io;
  auto never = spawn(other_io.get_executor(), []() -> asio::awaitable<void> { co_await sleep_for(10s); });

  const std::vector<Case> cases = {
      {"timer", []() -> asio::awaitable<void> { co_await sleep_for(10s); }, [] { return true; }},
      {"watch changed", [&]() -> asio::awaitable<void> { co_await wrx.changed(); },
       [&] {
         wtx.send(1);
         return wrx.has_changed();
       }},
      {"broadcast recv", [&]() -> asio::awaitable<void> { co_await brx.recv(); },
       [&] {
         btx.send(1);
         return brx.try_recv().has_value();
       }},
      {"channel recv", [&]() -> asio::awaitable<void> { co_await crx.recv(); },
       [&] { return ctx.try_send(1) == TrySendResult::Ok && crx.try_recv() == 1; }},
      {"channel send on a full queue", [&]() -> asio::awaitable<void> { co_await full_tx.send(1); },
       [&] { return full_rx.try_recv() == 0 && !full_rx.try_recv().has_value(); }},
      {"oneshot recv", [&]() -> asio::awaitable<void> { co_await orx.recv(); }, [&] { return otx.send(1); }},
      {"join of another task", [&]() -> asio::awaitable<void> { co_await never.join(); },
       [&] { return !never.is_finished(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto handle = spawn(io.get_executor(), c.blocked);
    // Running the context elsewhere leaves this thread free for join_blocking(), which must not be
    // called from a thread that runs the task's executor.
    std::jthread runner([&io] { run_io(io, 2); });
    EXPECT_FALSE(handle.join_blocking(10ms)) << "the task must be blocked";
    handle.abort();
    ASSERT_TRUE(handle.join_blocking(5s));
    EXPECT_TRUE(handle.outcome().is_aborted());
    // Waits for the io threads to leave, so check() has the primitive to itself.
    runner.join();
    EXPECT_TRUE(c.check());
  }
}

TEST(Task, AbortIsSafeFromManyThreadsBeforeStartAndAfterEnd) {
  for (int round = 0; round < 10; ++round) {
    asio::io_context io;
    auto handle = spawn(io.get_executor(), []() -> asio::awaitable<void> { co_await sleep_for(10s); });
    handle.abort();  // before the task ran at all
    std::vector<std::jthread> aborters;
    // Each thread aborts through its own copy of the handle, and these calls may overlap with the
    // two threads that run the context below.
    for (int i = 0; i < 4; ++i) aborters.emplace_back([handle] { handle.abort(); });
    run_io(io, 2);
    // Destroying the jthreads joins them, so all four aborts are over before the outcome is read.
    aborters.clear();
    EXPECT_TRUE(handle.outcome().is_aborted());
    handle.abort();  // after the end
  }
}

TEST(Task, JoinFromAnotherCoroutine) {
  asio::io_context io;
  auto [tx, rx] = oneshot<int>();
  auto worker = spawn(io.get_executor(), [&]() -> asio::awaitable<void> { co_await sleep_for(5ms); });
  std::optional<TaskOutcome> joined;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { joined = co_await worker.join(); }, asio::detached);
  run_io(io, 2);
  EXPECT_EQ(joined, TaskOutcome::completed());
}

// A task still pending when its run time is destroyed counts as Aborted, and
// its handle stays usable.
TEST(Task, PendingTaskDroppedWithItsContext) {
  TaskHandle handle;
  // Counts owners: this variable is one and the lambda's capture another, so a count of 1 after
  // the block means the frame is gone.
  auto held = std::make_shared<int>(0);
  {
    asio::io_context io;
    handle = spawn(io.get_executor(), [held]() -> asio::awaitable<void> { co_await sleep_for(10s); });
    io.poll();
    EXPECT_FALSE(handle.is_finished());
  }
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.outcome().is_aborted());
  EXPECT_EQ(held.use_count(), 1) << "the coroutine and its captures were released";
  handle.abort();
  EXPECT_TRUE(handle.join_blocking(0ms));
}

// Frames destroyed while the run time is destroyed run destructors that may
// start tasks (a connection's guard asking for a clean-up). Such a task is
// destroyed at once, never left on a strand that nothing drains.
TEST(Task, TaskStartedWhileItsContextIsDestroyedIsDroppedToo) {
  struct SpawnsWhenDropped {
    asio::any_io_executor executor;
    std::shared_ptr<int> held;
    // Must point to a handle that outlives the io_context, since the destructor writes through it
    // while the context is being destroyed.
    TaskHandle* late;
    ~SpawnsWhenDropped() {
      *late = spawn(
          executor, [held = held]() -> asio::awaitable<void> { co_await sleep_for(10s); }, "late");
    }
  };
  TaskHandle late;
  auto held = std::make_shared<int>(0);
  {
    asio::io_context io;
    auto guard = std::make_shared<SpawnsWhenDropped>(SpawnsWhenDropped{io.get_executor(), held, &late});
    auto first = spawn(io.get_executor(), [guard]() -> asio::awaitable<void> { co_await sleep_for(10s); });
    // Leaves the first task's callable as the only owner, so the guard's destructor runs when that
    // frame is destroyed.
    guard.reset();
    io.poll();
    EXPECT_FALSE(first.is_finished());
  }
  EXPECT_EQ(late.name(), "late") << "the dropped frame started its task";
  EXPECT_TRUE(late.is_finished());
  EXPECT_TRUE(late.outcome().is_aborted());
  EXPECT_EQ(held.use_count(), 1) << "the late task and its captures were released";
}

TEST(Task, EmptyHandle) {
  // With no task state behind it, a zero timeout must still report an ended task.
  TaskHandle handle;
  handle.abort();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.join_blocking(0ms));
  EXPECT_EQ(handle.name(), "");
}

}  // namespace
}  // namespace virelant::async
