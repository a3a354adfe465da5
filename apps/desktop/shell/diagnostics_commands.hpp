#pragma once
// The readiness checks' commands: a run (under two names), its summary text,
// and the two privacy panes of System Settings.
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

void add_diagnostics_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state);

}  // namespace virelant::desktop_shell
