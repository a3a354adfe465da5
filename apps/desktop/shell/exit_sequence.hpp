#pragma once
// The desktop's exit once its event loop has ended, the same for the window
// and the headless front end.
namespace virelant::desktop_shell {

class CommandDispatcher;
class DesktopLifecycle;
class DesktopRunTime;
class RunnerFrontEnd;
class TrayStatusLoop;

// What the exit stops. A front end or a part that never started is left out.
struct ExitParts {
  RunnerFrontEnd* front = nullptr;
  DesktopLifecycle* lifecycle = nullptr;
  TrayStatusLoop* tray_loop = nullptr;
  CommandDispatcher& dispatcher;
  DesktopRunTime& runtime;
};

// On the main thread, in this order: no request is taken any more, and
// every command still running is answered "Virelant is quitting." (unless
// the quit did so already); the exit run event (the own agent stopped
// unless the quit already did, the connectivity monitor and the revocation
// worker ended); the tray's status loop stopped; the commands stopped (those
// past their commit point waited for); then the run time, its threads joined
// and its frames gone. All of it within the quit's exit budget: a step still
// out at the steps' deadline (a native call, a wait for the account lock or
// the agent) is left, and since it still refers to the parts the process
// ends here instead, with `exit_code`, after the budget's last part for a
// line a front end is reading.
// Returns once what those could reach may go.
void run_exit_sequence(const ExitParts& parts, int exit_code);

}  // namespace virelant::desktop_shell
