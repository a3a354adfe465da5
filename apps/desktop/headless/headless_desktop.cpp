#include "apps/desktop/headless/headless_desktop.hpp"

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "apps/desktop/headless/desktop_test_commands.hpp"
#include "apps/desktop/headless/test_commands.hpp"
#include "apps/desktop/shell/desktop_commands.hpp"
#include "apps/desktop/shell/exit_sequence.hpp"
#include "apps/desktop/shell/headless.hpp"
#include "apps/desktop/shell/lifecycle.hpp"
#include "apps/desktop/shell/login_items_wiring.hpp"
#include "apps/desktop/shell/run_time.hpp"
#include "apps/desktop/shell/tray_model.hpp"

namespace virelant::desktop_shell {
namespace {

// Without a window: the tray's Open shows nothing, an exit request closes
// the front end, whose end runs the exit. Exit requests come from any
// thread (a quit task ends on the run time), also after the front end has
// gone: the close is let go under the lock they take.
class HeadlessShell final : public ShellPort {
 public:
  void show_window() override {}
  void request_exit(int) override {
    std::lock_guard lock(mutex_);
    if (close_) close_();
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void set_close(std::function<void()> close) {
    std::lock_guard lock(mutex_);
    close_ = std::move(close);
  }

 private:
  std::mutex mutex_;
  std::function<void()> close_;
};

}  // namespace

int run_headless_desktop() {
  // SIGTERM waits, blocked, until the front end listens for it; the threads
  // of the run time keep it blocked.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);

  // First, so that it is there for every part below; it ends before any of them.
  DesktopRunTime runtime;
  int status = 0;
  {
    auto items = make_test_login_items();
    supervision::ServerProcessState state(supervision::Services::system(items));
    desktop_login::DesktopLoginState login;
    CommandDispatcher dispatcher(runtime.executor());
    const auto folder_chooser = std::make_shared<FolderChooserSlot>();
    add_desktop_commands(dispatcher, state, login, items, "development", folder_chooser);

    // The setup hook's order: the tray (as a model) and its status loop,
    // then the connectivity monitor.
    TrayModel tray;
    TrayStatusLoop tray_loop(runtime.executor(), state, tray);
    platform::connectivity::ConnectivityMonitor connectivity;
    HeadlessShell shell;
    DesktopLifecycle lifecycle(state, login, connectivity, runtime.executor(), shell, dispatcher);
    DesktopParts parts{dispatcher, state,         login,        items,
                       tray,       lifecycle,     connectivity, desktop_login::make_keychain_store(),
                       {},         folder_chooser};
    const auto test_commands = add_all_test_commands(parts);
    lifecycle.on_run_event(RunEvent::Ready);

    status = run_headless(dispatcher, 0, 1,
                          [&shell](std::function<void()> close) { shell.set_close(std::move(close)); });
    // The front end has gone; so has the close it gave.
    shell.set_close({});
    // The graceful quit never ran: the exit run event stops the own agent.
    run_exit_sequence(
        {.lifecycle = &lifecycle, .tray_loop = &tray_loop, .dispatcher = dispatcher, .runtime = runtime},
        status);
  }
  return status;
}

}  // namespace virelant::desktop_shell
