// virelant-desktop. Test builds also carry the front ends of the command
// table for tests: `--headless` (no window) and `--runner` (the window, and
// the same requests on standard input and output); other builds refuse
// either switch with status 2 before anything else.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "apps/desktop/account/account_instance.hpp"
#include "apps/desktop/gui/desktop_app.hpp"

#ifdef VIRELANT_DESKTOP_TEST_BUILD
#include "apps/desktop/headless/desktop_test_commands.hpp"
#include "apps/desktop/headless/headless_desktop.hpp"
#include "apps/desktop/headless/test_commands.hpp"
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  const bool headless = mode == "--headless";
  const bool runner = mode == "--runner";
#ifndef VIRELANT_DESKTOP_TEST_BUILD
  if (headless || runner) return 2;
#endif

  // Before any window, tray or task: one desktop per user's account storage.
  auto account = virelant::desktop_login::AccountInstance::acquire();
  if (!account) {
    std::fprintf(stderr, "%s\n", virelant::desktop_login::account_lock_message(account.error()).data());
    return virelant::desktop_login::account_lock_exit_status(account.error());
  }

#ifdef VIRELANT_DESKTOP_TEST_BUILD
  if (headless) return virelant::desktop_shell::run_headless_desktop();
  return virelant::desktop_shell::run_desktop(
      {.runner = runner,
       .add_test_commands = virelant::desktop_shell::add_all_test_commands,
       .login_items = virelant::desktop_shell::make_test_login_items});
#else
  return virelant::desktop_shell::run_desktop({});
#endif
}
