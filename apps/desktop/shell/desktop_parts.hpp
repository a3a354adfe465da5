#pragma once
// The desktop's long-lived parts as the test commands of test builds need
// them, and how they run JavaScript in the page when there is one.
#include <functional>
#include <memory>
#include <string>

#include "apps/desktop/account/credential_store.hpp"
#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/folder_chooser.hpp"
#include "apps/desktop/shell/lifecycle.hpp"
#include "apps/desktop/shell/tray_model.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "platform/connectivity/connectivity_monitor.hpp"
#include "platform/login_items/login_items.hpp"

namespace virelant::desktop_shell {

// Runs an async function body in the page; its outcome goes to the resolver.
using PageEval = std::function<void(std::string script, CommandDispatcher::Resolver resolve)>;

struct DesktopParts {
  CommandDispatcher& dispatcher;
  supervision::ServerProcessState& state;
  desktop_login::DesktopLoginState& login;
  // The login-item layer: the registry of test_login_item in front of the real one.
  std::shared_ptr<platform::login_items::LoginItems> login_items;
  TrayModel& tray;
  DesktopLifecycle& lifecycle;
  platform::connectivity::ConnectivityMonitor& connectivity;
  std::shared_ptr<desktop_login::CredentialStore> credentials;
  PageEval page_eval;  // none without a window
  std::shared_ptr<FolderChooserSlot> folder_chooser;
};

// Binds the test commands; the answer keeps what they need alive.
using TestCommandBinder = std::function<std::shared_ptr<void>(DesktopParts& parts)>;

}  // namespace virelant::desktop_shell
