#pragma once
// The desktop program with its window: GTK 3, WebKitGTK and the tray. Runs
// once the account lock is held and answers the exit status.
#include "apps/desktop/shell/desktop_parts.hpp"
#include "apps/desktop/shell/login_items_wiring.hpp"

namespace virelant::desktop_shell {

struct DesktopOptions {
  // Serve the runner front end on standard input and output too.
  bool runner = false;
  // Test builds: binds the test commands (for the runner; never the page).
  TestCommandBinder add_test_commands;
  // Test builds: the login-item layer with the registry in front; without
  // it the XDG layer alone.
  LoginItemsMaker login_items;
};

int run_desktop(DesktopOptions options);

}  // namespace virelant::desktop_shell
