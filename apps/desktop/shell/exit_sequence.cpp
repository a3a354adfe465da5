#include "apps/desktop/shell/exit_sequence.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/headless.hpp"
#include "apps/desktop/shell/lifecycle.hpp"
#include "apps/desktop/shell/run_time.hpp"
#include "apps/desktop/shell/tray_model.hpp"

namespace virelant::desktop_shell {

void run_exit_sequence(const ExitParts& parts, int exit_code) {
  using Clock = std::chrono::steady_clock;
  if (parts.front != nullptr) parts.front->close();
  Clock::time_point deadline;
  if (parts.lifecycle != nullptr) {
    deadline = parts.lifecycle->exit_deadline();
  } else {
    parts.dispatcher.begin_quit();
    deadline = Clock::now() + kExitBudget;
  }
  const auto left = [deadline] {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  bool ended = parts.lifecycle == nullptr || parts.lifecycle->on_exit();
  if (parts.tray_loop != nullptr) ended = parts.tray_loop->stop(left()) && ended;
  // Bodies still out after this go with the run time, unless a call holds them.
  (void)parts.dispatcher.close(left());
  if (!ended || !parts.runtime.finish(left())) {
    end_reading();
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
}

}  // namespace virelant::desktop_shell
