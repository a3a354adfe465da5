/*
 * Checks two debug guards: one ties an object to a single thread, the other lets threads take
 * turns but not overlap. Helper threads are joined at once, so their answers are written before
 * they are read and the order of calls is fixed. With NDEBUG defined a single different test is
 * built, which expects the guards to accept everything.
 */
#include "shared/base/sequence_checker.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace virelant::base {
namespace {

#ifndef NDEBUG

TEST(ThreadChecker, TheFirstCallerOwnsItUntilDetached) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.called_on_valid_thread());
  // Starts as true so that the false expected below can only come from the helper thread.
  bool elsewhere = true;
  std::thread([&] { elsewhere = checker.called_on_valid_thread(); }).join();
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(checker.called_on_valid_thread());
  checker.detach();
  std::thread([&] { elsewhere = checker.called_on_valid_thread(); }).join();
  EXPECT_TRUE(elsewhere) << "a detached checker binds to its next caller";
  EXPECT_FALSE(checker.called_on_valid_thread());
}

// Calls that take turns on different threads are one sequence; a call on
// another thread while one is inside is not. A nested call on the same
// thread is.
TEST(SequenceChecker, CallsMayMoveBetweenThreadsButNeverOverlap) {
  SequenceChecker checker;
  { const auto scope = checker.scope(); }
  std::thread([&] {
    const auto scope = checker.scope();
    const auto nested = checker.scope();
  }).join();
  std::atomic<bool> inside_elsewhere{true};
  {
    // This scope stays open while the helper thread runs to its end, which makes the overlap
    // certain rather than a matter of timing.
    const auto scope = checker.scope();
    EXPECT_TRUE(checker.called_on_valid_sequence());
    std::thread([&] { inside_elsewhere = checker.called_on_valid_sequence(); }).join();
  }
  EXPECT_FALSE(inside_elsewhere);
  std::thread([&] { inside_elsewhere = checker.called_on_valid_sequence(); }).join();
  EXPECT_TRUE(inside_elsewhere) << "the scope has ended";
}

TEST(SequenceCheckerDeathTest, AnOverlappingCallAborts) {
  // The "threadsafe" style runs the test binary afresh for the dying statement instead of merely
  // forking, which suits statements that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SequenceChecker checker;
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

TEST(SequenceChecker, ReleaseBuildsCheckNothing) {
  SequenceChecker sequence;
  ThreadChecker thread;
  const auto scope = sequence.scope();
  bool elsewhere = false;
  std::thread([&] {
    elsewhere = sequence.called_on_valid_sequence() && thread.called_on_valid_thread();
  }).join();
  EXPECT_TRUE(elsewhere);
  // One byte is the smallest size a C++ class can have, so neither checker adds bulky state in
  // this build.
  static_assert(sizeof(SequenceChecker) == 1 && sizeof(ThreadChecker) == 1);
}

#endif

}  // namespace
}  // namespace virelant::base
