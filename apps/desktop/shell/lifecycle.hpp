#pragma once
// The desktop's life between the window shell and the agent record: the
// graceful quit (an exit request is held back until the desktop's own agent
// has stopped), the shutdown error shown to the user, the last-chance stop
// at the final exit, the tray's menu actions and the run events. The shell
// (the GTK window, or the headless model in test builds) is reached only
// through ShellPort.
//
// A quit answers the commands in flight at once, before anything waits,
// and the whole exit, from the quit to the end of the process, has one
// time budget (exit_budget.hpp): a step still waiting at its end (for the
// account lock, the agent, a native call) is left, and the process ends
// without it.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/exit_budget.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "platform/connectivity/connectivity_monitor.hpp"
#include "shared/async/task.hpp"

namespace virelant::desktop_shell {

// What the lifecycle asks of the window shell. show_window and exit are
// called on the main thread; run_on_main from any thread.
class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Brings the application and window "main" to the front (nothing without it).
  virtual void show_window() = 0;
  // Asks the shell to exit with `code`; the request comes back through
  // DesktopLifecycle::request_quit.
  virtual void request_exit(int code) = 0;
  virtual void run_on_main(std::function<void()> fn) = 0;
};

enum class RunEvent { ExitRequested, MainCloseRequested, Focused, Ready, Resumed, Reopen, Exit };

// Made by the setup hook once the connectivity monitor exists; it starts
// the pending-revocation worker on the monitor's publications. The methods
// run on the main thread.
class DesktopLifecycle {
 public:
  using Clock = ExitClock;

  // The exit budget is the dispatcher's.
  DesktopLifecycle(supervision::ServerProcessState& state, desktop_login::DesktopLoginState& login,
                   platform::connectivity::ConnectivityMonitor& connectivity,
                   boost::asio::any_io_executor runtime, ShellPort& shell, CommandDispatcher& dispatcher);

  // True when the exit request may pass; otherwise it is held back and the
  // first such request starts the quit: the commands are answered, then the
  // quit task stops the own agent within the budget (left at its end).
  bool request_quit();
  // The message becomes the agent's status message and is logged; the window is shown.
  void report_shutdown_error(const std::string& message);
  // At the final exit: stops the desktop's own agent when the graceful quit
  // did not run (the quit begins here then), blocking the main thread until
  // it has or the budget is spent. False when the stop was left.
  bool finish_native_exit();

  // A click on a tray or application menu item.
  void on_menu_item(std::string_view id);
  // Returns whether an ExitRequested may pass; every other event answers true.
  bool on_run_event(RunEvent event);

  // The exit run event: finish_native_exit, the connectivity monitor
  // stopped, then the revocation worker, each wait ending with the budget.
  // False when something was left running: what it refers to must then
  // last until the process ends.
  bool on_exit();

  bool quit_complete() const { return quit_complete_.load(); }

  // The quit begun, once: the quitting flag set, then the commands answered
  // (CommandDispatcher::begin_quit). `deadline` is when the exit's steps
  // must be over, the same for every call while the quit is under way;
  // `first` when this call began it.
  struct QuitBegun {
    Clock::time_point deadline;
    bool first = false;
  };
  QuitBegun begin_quit();

 private:
  // The quit's stop of the own agent, as a task of its own that the quit
  // can leave.
  struct FinishQuit {
    async::TaskHandle task;
    std::shared_ptr<std::optional<std::expected<void, std::string>>> result;
  };

  FinishQuit start_finish_quit();
  // The own agent's stop may take three quarters of the exit's steps.
  Clock::time_point stop_deadline(Clock::time_point deadline) const;
  boost::asio::awaitable<void> quit_task(FinishQuit finish, Clock::time_point deadline);
  // Cancels the revocation worker and waits until it has ended or `deadline`.
  bool stop_revocation_worker(Clock::time_point deadline);

  supervision::ServerProcessState& state_;
  desktop_login::DesktopLoginState& login_;
  platform::connectivity::ConnectivityMonitor& connectivity_;
  boost::asio::any_io_executor runtime_;
  ShellPort& shell_;
  CommandDispatcher& dispatcher_;
  std::atomic<bool> quit_complete_{false};
  // Main thread: the latest quit's stop.
  FinishQuit finish_;
};

}  // namespace virelant::desktop_shell
