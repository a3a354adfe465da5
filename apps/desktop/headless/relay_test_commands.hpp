#pragma once
// Test builds: test_quiesce runs the sign-out quieting as the account side
// would and answers null or the failure text.
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

void add_relay_test_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state);

}  // namespace virelant::desktop_shell
