#include "apps/desktop/shell/exit_sequence.hpp"

#include <cstdio>
#include <cstdlib>

#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/exit_budget.hpp"
#include "apps/desktop/shell/headless.hpp"
#include "apps/desktop/shell/lifecycle.hpp"
#include "apps/desktop/shell/run_time.hpp"
#include "apps/desktop/shell/tray_model.hpp"

namespace virelant::desktop_shell {

void run_exit_sequence(const ExitParts& parts, int exit_code) {
  if (parts.front != nullptr) parts.front->close();
  const auto deadline =
      parts.lifecycle != nullptr ? parts.lifecycle->begin_quit().deadline : parts.dispatcher.begin_quit();
  bool ended = parts.lifecycle == nullptr || parts.lifecycle->on_exit();
  if (parts.tray_loop != nullptr) ended = parts.tray_loop->stop(time_left(deadline)) && ended;
  // Bodies still out after this go with the run time, unless a call holds them.
  (void)parts.dispatcher.close(deadline);
  if (!ended || !parts.runtime.finish(time_left(deadline))) {
    // The budget's last part, which the deadline left for it.
    end_reading();
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
}

}  // namespace virelant::desktop_shell
