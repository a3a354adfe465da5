#pragma once
// The agent commands that start, watch and reach the agent: start_server,
// ensure_agent_for_direct_access, get_server_status, set_access_mode,
// open_viewer and set_config.
#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

void add_launch_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state,
                         desktop_login::DesktopLoginState& login);

}  // namespace virelant::desktop_shell
