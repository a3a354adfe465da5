#pragma once
// The command table of the desktop as this build binds it, for the window's
// bridge and the test front ends alike.
#include <memory>
#include <string>

#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/folder_chooser.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "platform/login_items/login_items.hpp"

namespace virelant::desktop_shell {

void add_desktop_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state,
                          desktop_login::DesktopLoginState& login,
                          std::shared_ptr<platform::login_items::LoginItems> login_items,
                          std::string environment, std::shared_ptr<FolderChooserSlot> folder_chooser);

}  // namespace virelant::desktop_shell
