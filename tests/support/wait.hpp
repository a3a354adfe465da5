// Polling waits with a deadline, for conditions no event announces.
#pragma once

#include <chrono>
#include <functional>

namespace virelant::testkit {

using namespace std::chrono_literals;

// Calls `predicate` until it returns true or `timeout` has passed, sleeping
// `poll` between calls; the predicate is tried once more at the deadline.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = 20ms);

}  // namespace virelant::testkit
