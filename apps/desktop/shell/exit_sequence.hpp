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

// On the main thread, in this order: no request is taken any more; the
// exit run event (the own agent stopped unless the quit already did, the
// connectivity monitor and the revocation worker ended); the tray's status
// loop stopped; every command still running answered "Virelant is
// quitting." and stopped; then the run time, its threads joined and its
// frames gone. Returns once what those could reach may go. When a native
// call outlasts the wait it still refers to the parts, so the process ends
// here instead, with `exit_code`.
void run_exit_sequence(const ExitParts& parts, int exit_code);

}  // namespace virelant::desktop_shell
