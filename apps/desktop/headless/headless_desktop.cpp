#include "apps/desktop/headless/headless_desktop.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/desktop/headless/desktop_test_commands.hpp"
#include "apps/desktop/headless/test_commands.hpp"
#include "apps/desktop/shell/desktop_commands.hpp"
#include "apps/desktop/shell/headless.hpp"
#include "apps/desktop/shell/lifecycle.hpp"
#include "apps/desktop/shell/login_items_wiring.hpp"
#include "apps/desktop/shell/tray_model.hpp"
#include "shared/async/blocking_pool.hpp"

namespace virelant::desktop_shell {
namespace {

// Without a window: the tray's Open shows nothing, an exit request closes
// the front end, whose end runs the quit.
class HeadlessShell final : public ShellPort {
 public:
  explicit HeadlessShell(boost::asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}
  void show_window() override {}
  void request_exit(int) override {
    if (close_) close_();
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void set_close(std::function<void()> close) { close_ = std::move(close); }

 private:
  boost::asio::any_io_executor runtime_;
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

  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&runtime] { runtime.run(); });

  int status = 0;
  {
    auto items = make_test_login_items();
    supervision::ServerProcessState state(supervision::Services::system(items));
    desktop_login::DesktopLoginState login;
    CommandDispatcher dispatcher(runtime.get_executor());
    const auto folder_chooser = std::make_shared<FolderChooserSlot>();
    add_desktop_commands(dispatcher, state, login, items, "development", folder_chooser);

    // The setup hook's order: the tray (as a model) and its status loop,
    // then the connectivity monitor.
    TrayModel tray;
    TrayStatusLoop tray_loop(runtime.get_executor(), state, tray);
    platform::ConnectivityMonitor connectivity;
    HeadlessShell shell(runtime.get_executor());
    DesktopLifecycle lifecycle(state, login, connectivity, runtime.get_executor(), shell);
    DesktopParts parts{dispatcher, state,     login,        items,
                       tray,       lifecycle, connectivity, desktop_login::make_keychain_store(),
                       {},         folder_chooser};
    const auto test_commands = add_all_test_commands(parts);
    lifecycle.on_run_event(RunEvent::Ready);

    // The quit runs under the account operation mutex, as the window's does.
    auto quit = [&state, &login]() -> boost::asio::awaitable<void> {
      state.quitting.store(true);
      const auto stopped = co_await desktop_login::finish_desktop_quit(login, state);
      if (!stopped) std::fprintf(stderr, "%s\n", stopped.error().c_str());
    };
    status = run_headless(dispatcher, runtime, quit, 0, 1,
                          [&shell](std::function<void()> close) { shell.set_close(std::move(close)); });
    connectivity.stop();
    lifecycle.stop_revocation_worker();
    tray_loop.stop();
    work.reset();
    runtime.stop();
    for (auto& t : threads) t.join();
    // Native calls still running on the blocking pool hand their results
    // back to the run time and refer to the parts above: a call that hangs
    // ends with the process, before any of them goes.
    if (!async::default_blocking_pool().wait_idle(std::chrono::seconds(5))) {
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  return status;
}

}  // namespace virelant::desktop_shell
