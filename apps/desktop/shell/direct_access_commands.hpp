#pragma once
// The Direct Access commands: get_direct_access_status, enable_direct_access,
// disable_direct_access, verify_direct_access_endpoint and the two
// connection-package commands, whose errors are {"category", "message"}.
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

void add_direct_access_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state);

}  // namespace virelant::desktop_shell
