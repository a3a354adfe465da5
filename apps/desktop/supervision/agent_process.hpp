#pragma once
// The agent as the desktop's child process: the environment it gets and the
// spawn with three pipes. The desktop holds the write end of the agent's
// standard input and never writes to it; the agent shuts down when it
// closes. Dropping the handle of a child that was not reaped kills it.
#include <expected>
#include <string>
#include <vector>

#include "apps/desktop/supervision/agent_child.hpp"
#include "apps/desktop/supervision/bundle_paths.hpp"

namespace virelant::supervision {

// The agent's environment: the desktop's own (`desktop_environment`, "NAME=value"
// entries) without VIRELANT_ALLOW_TAILSCALE, VIRELANT_ALLOW_LAN and
// VIRELANT_BROKER_PIPE, with the access mode, the web folder, the
// foreground pipe marker, the profile's access variable and the four Direct
// Access switches set. Inherited entries keep their order, the set ones
// follow in the order they are applied. The error is the unknown-mode text.
std::expected<std::vector<std::string>, std::string> agent_environment(
    const std::vector<std::string>& desktop_environment, const AgentStartProfile& profile,
    const std::filesystem::path& web_dir);

using child_process::current_environment;
using child_process::spawn_agent;

}  // namespace virelant::supervision
