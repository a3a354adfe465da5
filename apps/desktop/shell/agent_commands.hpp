#pragma once
// The agent commands bound in the command table so far: get_config,
// stop_server and open_background_persistence_settings.
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

void add_agent_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state);

}  // namespace virelant::desktop_shell
