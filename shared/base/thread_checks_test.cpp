/*
 * Exercises two debug checkers, one bound to a single thread and one that only forbids overlap, by
 * calling them from helper threads that are joined before the results are read. The debug cases
 * cover binding, detaching, taking turns and the abort on a violation. With NDEBUG defined, a
 * single case instead expects both checkers to accept every call and to take one byte each.
 */
#include "shared/base/thread_checks.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace virelant::base {
namespace {

#ifndef NDEBUG

TEST(ThreadChecker, TheFirstCallerOwnsItUntilDetached) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.called_on_valid_thread());
  bool elsewhere = true;
  // join() orders the thread's write to `elsewhere` before the read below, so a plain bool is
  // enough.
  std::thread([&] { elsewhere = checker.called_on_valid_thread(); }).join();
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(checker.called_on_valid_thread());
  checker.detach();
  std::thread([&] { elsewhere = checker.called_on_valid_thread(); }).join();
  EXPECT_TRUE(elsewhere) << "a detached checker binds to its next caller";
  EXPECT_FALSE(checker.called_on_valid_thread());
}

// Calls that take turns on different threads pass; a call on another thread
// while one is inside does not. A nested call on the same thread does.
TEST(OverlapChecker, CallsMayMoveBetweenThreadsButNeverOverlap) {
  OverlapChecker checker;
  { const auto scope = checker.scope(); }
  std::thread([&] {
    const auto scope = checker.scope();
    const auto nested = checker.scope();
  }).join();
  // Starts true, so the EXPECT_FALSE below passes only if the other thread really stored false.
  std::atomic<bool> inside_elsewhere{true};
  {
    const auto scope = checker.scope();
    EXPECT_TRUE(checker.no_other_thread_inside());
    std::thread([&] { inside_elsewhere = checker.no_other_thread_inside(); }).join();
  }
  EXPECT_FALSE(inside_elsewhere);
  std::thread([&] { inside_elsewhere = checker.no_other_thread_inside(); }).join();
  EXPECT_TRUE(inside_elsewhere) << "the scope has ended";
}

// Two strands whose calls take turns (each hands the next call to the
// other) pass too: the checker knows threads, not strands.
TEST(OverlapChecker, TwoStrandsTakingTurnsPass) {
  boost::asio::io_context io;
  auto first = boost::asio::make_strand(io);
  auto second = boost::asio::make_strand(io);
  OverlapChecker checker;
  int calls = 0;
  std::function<void(bool)> call = [&](bool on_first) {
    {
      // The scope closes before the next call is posted; otherwise the other thread could enter
      // while this one is still inside.
      const auto scope = checker.scope();
      ++calls;
    }
    // Call n posts call n + 1 for n = 1 to 199. The 200th posts nothing, so both run() calls run
    // out of work and return.
    if (calls == 200) return;
    if (on_first) {
      boost::asio::post(second, [&] { call(false); });
    } else {
      boost::asio::post(first, [&] { call(true); });
    }
  };
  // Queued before either run() starts, since run() returns at once when there is no work.
  boost::asio::post(first, [&] { call(true); });
  std::jthread helper([&] { io.run(); });
  io.run();
  helper.join();
  EXPECT_EQ(calls, 200);
}

TEST(OverlapCheckerDeathTest, AnOverlappingCallAborts) {
  // This style runs the test program afresh for the child instead of going on from a bare fork,
  // which matters because the statements start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OverlapChecker checker;
        const auto scope = checker.scope();
        std::thread([&] { const auto other = checker.scope(); }).join();
      },
      "two threads at once");
  EXPECT_DEATH(
      {
        ThreadChecker checker;
        VIRELANT_CHECK_THREAD(checker);
        std::thread([&] { VIRELANT_CHECK_THREAD(checker); }).join();
      },
      "wrong thread");
}

#else

TEST(OverlapChecker, ReleaseBuildsCheckNothing) {
  OverlapChecker overlap;
  ThreadChecker thread;
  const auto scope = overlap.scope();
  bool elsewhere = false;
  std::thread([&] {
    elsewhere = overlap.no_other_thread_inside() && thread.called_on_valid_thread();
  }).join();
  EXPECT_TRUE(elsewhere);
  static_assert(sizeof(OverlapChecker) == 1 && sizeof(ThreadChecker) == 1);
}

#endif

}  // namespace
}  // namespace virelant::base
