#pragma once
// The exit's one time budget, counted from the quit: every wait from the
// quit to the end of the process is cut to what is left of it.
#include <algorithm>
#include <chrono>

namespace virelant::desktop_shell {

using ExitClock = std::chrono::steady_clock;

// From the quit to the end of the process, all told.
inline constexpr std::chrono::milliseconds kExitBudget{2000};

// The budget's last part, kept for a line that a front end is reading as
// the process ends (end_reading); the exit's steps end before it.
inline constexpr std::chrono::milliseconds kLastLineShare{100};

// What is left until `deadline`, never below zero.
inline std::chrono::milliseconds time_left(ExitClock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - ExitClock::now()),
                  std::chrono::milliseconds(0));
}

}  // namespace virelant::desktop_shell
