#include "shared/base/serving_thread.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace virelant::base {
namespace {

// The mark is the thread's own, nests, and a NotServingYet anywhere holds
// every thread's mark off.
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
    std::thread([] { const NotServingYet starting; }).join();
    EXPECT_TRUE(on_serving_thread());
    {
      std::optional<NotServingYet> starting(std::in_place);
      EXPECT_FALSE(on_serving_thread());
      starting.reset();
    }
    EXPECT_TRUE(on_serving_thread());
  }
  EXPECT_FALSE(on_serving_thread());
}

}  // namespace
}  // namespace virelant::base
