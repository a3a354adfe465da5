#include "shared/async/blocking_pool.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "shared/async/task.hpp"
#include "shared/async/test_support.hpp"
#include "shared/base/serving_thread.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_io;
using test_support::run_until_done;

// The work runs off the caller's strand; the coroutine comes back onto it.
TEST(BlockingPool, ResumesOnTheCallersStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  BlockingPool pool(2);
  struct Seen {
    bool job_on_strand = true;
    bool resumed_on_strand = false;
    std::thread::id job_thread;
  };
  auto future = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<Seen> {
        Seen seen;
        auto job = [&strand] {
          return std::pair{strand.running_in_this_thread(), std::this_thread::get_id()};
        };
        auto [on_strand, id] = co_await run_blocking(pool, std::move(job));
        seen.job_on_strand = on_strand;
        seen.job_thread = id;
        seen.resumed_on_strand = strand.running_in_this_thread();
        co_return seen;
      },
      asio::use_future);
  run_io(io, 3);
  const auto seen = test_support::take(future);
  EXPECT_FALSE(seen.job_on_strand);
  EXPECT_NE(seen.job_thread, std::this_thread::get_id());
  EXPECT_TRUE(seen.resumed_on_strand);
}

TEST(BlockingPool, ResultsVoidMoveOnlyAndExceptions) {
  asio::io_context io;
  BlockingPool pool(2);
  auto got = run_until_done(io, [&]() -> asio::awaitable<std::string> {
    int touched = 0;
    auto set = [&touched] { touched = 1; };
    co_await run_blocking(pool, std::move(set));

    auto make = [] { return std::make_unique<int>(41); };
    auto owned = co_await run_blocking(pool, std::move(make));

    auto fail = []() -> int { throw std::runtime_error("disk on fire"); };
    std::string error;
    try {
      co_await run_blocking(pool, std::move(fail));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    co_return std::to_string(touched + *owned) + " " + error;
  }());
  EXPECT_EQ(got, "42 disk on fire");
}

// A run time stopped while a call is still out: the call's result is handed
// back (queued) before the pool reports idle, so the run time may then go.
TEST(BlockingPool, IdleOnlyOnceEveryCallHasHandedBack) {
  BlockingPool pool(2);
  auto io = std::make_unique<asio::io_context>();
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  asio::co_spawn(*io,
                 run_blocking(pool,
                              [&] {
                                started = true;
                                while (!release) std::this_thread::sleep_for(1ms);
                              }),
                 asio::detached);
  std::thread runner([&] { io->run_for(2s); });
  while (!started) std::this_thread::sleep_for(1ms);
  io->stop();
  runner.join();
  EXPECT_FALSE(pool.wait_idle(20ms));
  release = true;
  EXPECT_TRUE(pool.wait_idle(5s));
  io.reset();  // destroys the queued resumption; the pool no longer touches it
  EXPECT_TRUE(pool.wait_idle(0ms));
}

TEST(BlockingPool, DefaultPoolRuns) {
  asio::io_context io;
  EXPECT_GE(default_blocking_pool().thread_count(), 4u);
  auto job = [] { return 7; };
  EXPECT_EQ(run_until_done(io, run_blocking(std::move(job))), 7);
}

// Aborting a task inside run_blocking does not interrupt the call: it runs to
// its end, then the task stops at its next await.
// From a pool thread, which runs lowered, the call runs at the main thread's
// nice and hands back its result, errno and exception; elsewhere in place.
TEST(BlockingPool, AtProgramPriorityFromAPoolThread) {
  const auto own_nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int program_nice = own_nice();
  if (program_nice >= BlockingPool::kThreadNice) GTEST_SKIP() << "the pool's threads run no lower than this";
  struct Seen {
    int pool_nice, call_nice, error;
    bool rethrown;
  };
  std::promise<Seen> seen;
  default_blocking_pool().schedule(0ms, [&] {
    Seen s{own_nice(), 0, 0, false};
    s.call_nice = at_program_priority([&] {
      errno = EAGAIN;
      return own_nice();
    });
    s.error = errno;
    try {
      at_program_priority([] { throw std::runtime_error("start failed"); });
    } catch (const std::runtime_error&) {
      s.rethrown = true;
    }
    seen.set_value(s);
  });
  const Seen s = seen.get_future().get();
  EXPECT_EQ(s.pool_nice, BlockingPool::kThreadNice);
  EXPECT_EQ(s.call_nice, program_nice);
  EXPECT_EQ(s.error, EAGAIN);
  EXPECT_TRUE(s.rethrown);
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(at_program_priority([] { return std::this_thread::get_id(); }), here) << "in place";
}

TEST(BlockingPool, AbortWaitsForTheCallToFinish) {
  asio::io_context io;
  BlockingPool pool(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> call_finished{false};
  std::atomic<bool> after_call{false};
  auto handle = spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    auto job = [&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      call_finished = true;
    };
    co_await run_blocking(pool, std::move(job));
    after_call = true;
    co_await sleep_for(10s);
  });
  std::jthread runner([&io] { run_io(io, 2); });
  while (!started) std::this_thread::sleep_for(1ms);
  handle.abort();
  EXPECT_FALSE(handle.join_blocking(20ms)) << "the blocking call is still running";
  release = true;
  ASSERT_TRUE(handle.join_blocking(5s));
  EXPECT_TRUE(call_finished);
  EXPECT_TRUE(after_call);
  EXPECT_TRUE(handle.outcome().is_aborted());
}

// A run-time thread may not block; a plain thread and a blocking pool's job
// may (the pool's threads run an Asio context of their own).
TEST(BlockingPool, SaysWhereAThreadMayBlock) {
  EXPECT_TRUE(may_block_here());
  asio::io_context io;
  bool on_run_time = true;
  bool in_pool_job = false;
  auto probe = [&]() -> asio::awaitable<void> {
    on_run_time = may_block_here();
    auto job = [] { return may_block_here(); };
    in_pool_job = co_await run_blocking(std::move(job));
  };
  test_support::run_until_done(io, probe());
  EXPECT_FALSE(on_run_time);
  EXPECT_TRUE(in_pool_job);
  bool after_pool_job = true;
  asio::post(io, [&] { after_pool_job = may_block_here(); });
  test_support::run_io(io);
  EXPECT_FALSE(after_pool_job);
}

// Disk work released on a serving thread ends on the pool, counted by
// wait_idle; released anywhere else it ends at once.
TEST(BlockingPool, ReleasesDiskWorkOffServingThreads) {
  struct Probe {
    std::atomic<std::thread::id>* ended_on;
    ~Probe() {
      if (ended_on != nullptr) ended_on->store(std::this_thread::get_id());
    }
    Probe(std::atomic<std::thread::id>* where) : ended_on(where) {}
    Probe(Probe&& other) noexcept : ended_on(std::exchange(other.ended_on, nullptr)) {}
  };
  const auto self = std::this_thread::get_id();
  std::atomic<std::thread::id> plain{};
  release_off_serving_thread(Probe(&plain));
  EXPECT_EQ(plain.load(), self);

  std::atomic<std::thread::id> served{};
  bool blocked_here = true;
  {
    const base::ServingThread serving;
    blocked_here = may_block_here();
    release_off_serving_thread(Probe(&served));
    std::unique_ptr<Probe, ReleaseOffServingThread<Probe>> held(new Probe(&served));
  }
  EXPECT_FALSE(blocked_here);
  ASSERT_TRUE(default_blocking_pool().wait_idle(10s));
  EXPECT_NE(served.load(), std::thread::id{});
  EXPECT_NE(served.load(), self);
}

}  // namespace
}  // namespace virelant::async
