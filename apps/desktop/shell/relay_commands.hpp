#pragma once
// The agent commands of the pairing code and of Background Startup:
// refresh_pairing_code, get_persistence_status and set_persistence.
#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

void add_relay_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state,
                        desktop_login::DesktopLoginState& login);

}  // namespace virelant::desktop_shell
