#include "shared/base/serving_thread.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "shared/base/serving_thread_testing.hpp"

namespace virelant::base {
namespace {

// The mark is the thread's own and nests; a hold holds off the mark of its
// own thread alone, and only while it lives.
TEST(ServingThread, MarksOnlyItsThreadUntilHeldOff) {
  EXPECT_FALSE(on_serving_thread());
  {
    const ServingThread serving;
    EXPECT_TRUE(on_serving_thread());
    bool other_thread = true;
    std::thread([&other_thread] { other_thread = on_serving_thread(); }).join();
    EXPECT_FALSE(other_thread);
    {
      const ServingThread nested;
      EXPECT_TRUE(on_serving_thread());
    }
    EXPECT_TRUE(on_serving_thread());
    // Another serving thread's hold, alive meanwhile, leaves this one checked.
    std::latch held(1);
    std::latch looked(1);
    bool held_there = true;
    std::thread other([&] {
      const ServingThread other_serving;
      const auto hold = ServingThreadTestAccess::hold();
      held_there = on_serving_thread();
      held.count_down();
      looked.wait();
    });
    held.wait();
    EXPECT_TRUE(on_serving_thread());
    looked.count_down();
    other.join();
    EXPECT_FALSE(held_there);
    {
      const auto starting = ServingThreadTestAccess::hold();
      EXPECT_FALSE(on_serving_thread());
    }
    EXPECT_TRUE(on_serving_thread());
  }
  EXPECT_FALSE(on_serving_thread());
}

}  // namespace
}  // namespace virelant::base
