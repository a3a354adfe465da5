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
namespace {

// How long the exit waits, all told, for the commands it stopped in flight
// and for the native calls on the blocking pool to end: the commands have
// been answered by then, and a call that is still out (a request to a
// service that does not answer) would only hold the exit up.
constexpr std::chrono::seconds kExitWait{2};

}  // namespace

void run_exit_sequence(const ExitParts& parts, int exit_code) {
  if (parts.front != nullptr) parts.front->close();
  if (parts.lifecycle != nullptr) parts.lifecycle->on_run_event(RunEvent::Exit);
  if (parts.tray_loop != nullptr) parts.tray_loop->stop();
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  (void)parts.dispatcher.close(kExitWait);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!parts.runtime.finish(std::max(left, std::chrono::milliseconds(0)))) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
}

}  // namespace virelant::desktop_shell
