#pragma once
// `get_latest_release`: the release the account service names as current,
// or the one error "unavailable". A task of the run time.
#include <string>

#include "apps/desktop/shell/command_dispatcher.hpp"

namespace virelant::desktop_shell {

// `environment`: the build environment of get_build_identity.
void add_update_check_commands(CommandDispatcher& dispatcher, std::string environment);

}  // namespace virelant::desktop_shell
