/*
 * Polls a condition on the calling thread, testing it before the clock, so a zero timeout still
 * gives one try.
 */
#include "tests/support/wait.hpp"

#include <algorithm>
#include <thread>

namespace virelant::testkit {

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A 50 ms timeout polled every 20 ms sleeps about 20, 20, then 10.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

}  // namespace virelant::testkit
