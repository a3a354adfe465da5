#include "apps/desktop/headless/headless_desktop.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/desktop/headless/relay_test_commands.hpp"
#include "apps/desktop/headless/test_commands.hpp"
#include "apps/desktop/shell/agent_commands.hpp"
#include "apps/desktop/shell/headless.hpp"
#include "apps/desktop/shell/launch_commands.hpp"
#include "apps/desktop/shell/login_items_wiring.hpp"
#include "apps/desktop/shell/relay_commands.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::desktop_shell {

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
    auto items = make_login_items(true, settings::DesktopConfig::config_dir());
    supervision::ServerProcessState state(supervision::Services::system(items.layer));
    desktop_login::DesktopLoginState login;
    CommandDispatcher dispatcher(runtime.get_executor());
    add_agent_commands(dispatcher, state);
    add_launch_commands(dispatcher, state, login);
    add_relay_commands(dispatcher, state, login);
    TestCommandContext context{state, login, items.registry, {}, {}};
    add_test_commands(dispatcher, context);
    add_relay_test_commands(dispatcher, state);
    // The quit runs under the account operation mutex, as the window's does.
    auto quit = [&state, &login]() -> boost::asio::awaitable<void> {
      state.quitting.store(true);
      const auto stopped = co_await desktop_login::finish_desktop_quit(login, state);
      if (!stopped) std::fprintf(stderr, "%s\n", stopped.error().c_str());
    };
    status = run_headless(dispatcher, runtime, quit, 0, 1);
    work.reset();
    runtime.stop();
    for (auto& t : threads) t.join();
  }
  return status;
}

}  // namespace virelant::desktop_shell
