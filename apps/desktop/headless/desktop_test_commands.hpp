#pragma once
// Test commands of the desktop's own parts, for the runner and the headless
// front end only (the page never reaches them): test_tray_snapshot,
// test_tray_activate, test_connectivity, test_credential_store, and with a
// window test_page_eval.
#include <memory>

#include "apps/desktop/shell/desktop_parts.hpp"

namespace virelant::desktop_shell {

// Every test command of the desktop (those of the agent supervision too).
std::shared_ptr<void> add_all_test_commands(DesktopParts& parts);

}  // namespace virelant::desktop_shell
