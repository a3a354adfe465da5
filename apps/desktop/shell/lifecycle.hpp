#pragma once
// The desktop's life between the window shell and the agent record: the
// graceful quit (an exit request is held back until the desktop's own agent
// has stopped), the shutdown error shown to the user, the last-chance stop
// at the final exit, the tray's menu actions and the run events. The shell
// (the GTK window, or the headless model in test builds) is reached only
// through ShellPort.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "platform/connectivity/connectivity_monitor.hpp"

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
// the pending-revocation worker on the monitor's publications.
class DesktopLifecycle {
 public:
  DesktopLifecycle(supervision::ServerProcessState& state, desktop_login::DesktopLoginState& login,
                   platform::connectivity::ConnectivityMonitor& connectivity,
                   boost::asio::any_io_executor runtime, ShellPort& shell);

  // True when the exit request may pass; otherwise it is held back and the
  // first such request starts the quit task.
  bool request_quit();
  // The message becomes the agent's status message and is logged; the window is shown.
  void report_shutdown_error(const std::string& message);
  // At the final exit: stops the desktop's own agent when the graceful quit
  // did not run, blocking the main thread until it has.
  void finish_native_exit();

  // A click on a tray or application menu item.
  void on_menu_item(std::string_view id);
  // Returns whether an ExitRequested may pass; every other event answers true.
  bool on_run_event(RunEvent event);

  bool quit_complete() const { return quit_complete_.load(); }

  // The last step of the exit, after the connectivity monitor has stopped:
  // cancels the revocation worker and waits until it has ended.
  void stop_revocation_worker();

 private:
  supervision::ServerProcessState& state_;
  desktop_login::DesktopLoginState& login_;
  platform::connectivity::ConnectivityMonitor& connectivity_;
  boost::asio::any_io_executor runtime_;
  ShellPort& shell_;
  std::atomic<bool> quit_complete_{false};
};

}  // namespace virelant::desktop_shell
