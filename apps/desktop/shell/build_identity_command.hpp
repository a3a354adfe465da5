#pragma once
// `get_build_identity`: the versions, protocol version, environment and
// commit this desktop was built with. It runs on the main thread and never fails.
#include <string>

#include "apps/desktop/shell/command_dispatcher.hpp"

namespace virelant::desktop_shell {

// `environment`: "production" in release builds, "development" otherwise.
void add_build_identity_command(CommandDispatcher& dispatcher, std::string environment);

}  // namespace virelant::desktop_shell
