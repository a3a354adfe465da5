/*
 * Fills one dispatcher with the whole desktop command set by calling the binder of each command
 * group in turn. The server state and the login state are passed on by reference, so the caller
 * keeps both alive as long as the commands can run. The login items, the folder chooser and the
 * environment name are handed over to the groups that use them.
 */
#include "apps/desktop/shell/desktop_commands.hpp"

#include "apps/desktop/shell/account_commands.hpp"
#include "apps/desktop/shell/agent_commands.hpp"
#include "apps/desktop/shell/build_identity_command.hpp"
#include "apps/desktop/shell/diagnostics_commands.hpp"
#include "apps/desktop/shell/direct_access_commands.hpp"
#include "apps/desktop/shell/download_folders.hpp"
#include "apps/desktop/shell/launch_commands.hpp"
#include "apps/desktop/shell/portal_commands.hpp"
#include "apps/desktop/shell/reboot_helper_commands.hpp"
#include "apps/desktop/shell/relay_commands.hpp"
#include "apps/desktop/shell/trusted_validator_commands.hpp"
#include "apps/desktop/shell/update_check_commands.hpp"

namespace virelant::desktop_shell {

void add_desktop_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state,
                          desktop_login::DesktopLoginState& login,
                          std::shared_ptr<platform::login_items::LoginItems> login_items,
                          std::string environment, std::shared_ptr<FolderChooserSlot> folder_chooser) {
  add_agent_commands(dispatcher, state);
  add_account_commands(dispatcher, state, login);
  add_launch_commands(dispatcher, state, login);
  add_relay_commands(dispatcher, state, login);
  add_reboot_helper_commands(dispatcher, std::move(login_items));
  add_portal_commands(dispatcher);
  // Gets a copy of the environment name, because the next call moves the string away; swapping the
  // two lines would leave this one with a moved-from string.
  add_update_check_commands(dispatcher, environment);
  add_build_identity_command(dispatcher, std::move(environment));
  add_diagnostics_commands(dispatcher, state);
  download_folders::add_download_folder_commands(dispatcher, std::move(folder_chooser));
  add_direct_access_commands(dispatcher, state);
  add_trusted_validator_commands(dispatcher, state);
}

}  // namespace virelant::desktop_shell
