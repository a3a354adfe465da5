/*
 * Covers which guard releases leave a PoisonMutex poisoned and which do not, then try_lock() under
 * contention. The mutex is not recursive, so each guard's scope must end before the same thread
 * locks again.
 */
#include "shared/async/poison_mutex.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace virelant::async {
namespace {

TEST(PoisonMutex, ExceptionWhileHoldingPoisons) {
  PoisonMutex<std::vector<int>> m;
  try {
    auto guard = m.lock();
    guard->push_back(1);
    // Unwinding destroys the guard with one exception in flight against zero recorded at lock
    // time, so release() poisons before the handler runs.
    throw std::runtime_error("failed half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  {
    auto guard = m.lock();
    EXPECT_TRUE(guard.was_poisoned());
    EXPECT_EQ(guard->size(), 1u) << "the value is still there to inspect";
    guard->clear();
  }
  m.clear_poison();
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_FALSE(m.lock().was_poisoned());
}

TEST(PoisonMutex, InjectedPoison) {
  PoisonMutex<int> m(5);
  {
    auto guard = m.lock();
    EXPECT_FALSE(guard.was_poisoned());
    guard.poison();
  }
  EXPECT_TRUE(m.is_poisoned());
}

// A guard taken and released entirely during unwinding (in a destructor) did
// not fail while holding: no poison. A guard moved elsewhere releases once.
TEST(PoisonMutex, OnlyFailuresAfterTheLockPoison) {
  PoisonMutex<int> m;
  struct LocksInDestructor {
    PoisonMutex<int>* m;
    ~LocksInDestructor() {
      // Taken with one exception already in flight and released with the same count: 1 > 1 is
      // false, so no poison.
      auto guard = m->lock();
      ++*guard;
    }
  };
  try {
    LocksInDestructor l{&m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());

  {
    auto first = m.lock();
    auto moved = std::move(first);
    ++*moved;
  }
  // One increment came from the destructor during unwinding, one through the moved guard.
  EXPECT_EQ(*m.lock(), 2);
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, TryLock) {
  PoisonMutex<std::string> m("x");
  auto guard = m.try_lock();
  ASSERT_TRUE(guard.has_value());
  bool other_got_it = true;
  // Tried from another thread because try_lock() on a std::mutex the caller already holds is
  // undefined; join() makes the result readable here.
  std::thread([&] { other_got_it = m.try_lock().has_value(); }).join();
  EXPECT_FALSE(other_got_it);
  guard.reset();
  std::thread([&] { other_got_it = m.try_lock().has_value(); }).join();
  EXPECT_TRUE(other_got_it);
}

}  // namespace
}  // namespace virelant::async
