#include "shared/async/heap_trimmer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/async/blocking_pool.hpp"

namespace virelant::async {
namespace {

using namespace std::chrono_literals;

bool trims_reach(const HeapTrimmer& trimmer, std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (trimmer.trims() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HeapTrimmer, FreesAddUpAndThoseWithinAnIntervalShareOneTrimOnThePool) {
  BlockingPool pool(1);
  std::atomic<int> trims{0};
  std::atomic<bool> on_caller{false};
  std::vector<std::chrono::steady_clock::time_point> at;  // only the pool's one thread writes
  const auto caller = std::this_thread::get_id();
  HeapTrimmer trimmer(pool, {.delay = 30ms, .churn_bytes = 1000}, [&] {
    if (std::this_thread::get_id() == caller) on_caller = true;
    at.push_back(std::chrono::steady_clock::now());
    ++trims;
  });
  trimmer.freed(400);
  trimmer.freed(400);
  ASSERT_TRUE(pool.wait_idle(100ms));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(trims.load(), 0) << "800 bytes are not worth a trim";
  // Crossing the churn after a quiet while trims at once.
  trimmer.freed(400);
  ASSERT_TRUE(trims_reach(trimmer, 1));
  EXPECT_FALSE(on_caller.load());
  // Frees right after it wait out the interval and share one trim.
  trimmer.heavy_work_ended();
  trimmer.freed(1 << 20);
  trimmer.heavy_work_ended();
  ASSERT_TRUE(trims_reach(trimmer, 2));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(trims.load(), 2);
  EXPECT_GE(at[1] - at[0], 20ms) << "two trims closer than the interval";
  // Later heavy work asks for a trim of its own.
  trimmer.heavy_work_ended();
  ASSERT_TRUE(trims_reach(trimmer, 3));
  EXPECT_EQ(trims.load(), 3);
  EXPECT_FALSE(on_caller.load());
}

}  // namespace
}  // namespace virelant::async
