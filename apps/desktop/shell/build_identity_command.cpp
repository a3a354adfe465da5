/*
 * Registers a command that gathers the build's version constants, its revision and the environment
 * given at registration into one JSON object.
 */
#include "apps/desktop/shell/build_identity_command.hpp"

#include "apps/desktop/shell/bridge.hpp"
#include "config/build_identity.hpp"

namespace virelant::desktop_shell {

void add_build_identity_command(CommandDispatcher& dispatcher, std::string environment) {
  Command command{.name = "get_build_identity", .thread = Thread::Main};
  // The body owns its copy of the environment, so the caller's string need not outlive the
  // registration.
  command.main_body = [environment = std::move(environment)](const nlohmann::json&) -> CommandResult {
    Value identity = Value::object();
    // The same constant answers the page's version call in the bridge, so the two agree.
    identity["productVersion"] = std::string(kAppVersion);
    identity["agentVersion"] = std::string(build_identity::kAgentVersion);
    // Parsed on each call; a malformed record stops the program (a build defect).
    identity["protocolVersion"] = build_identity::protocol_version();
    identity["environment"] = environment;
    identity["gitSha"] = build_identity::short_revision();
    return identity;
  };
  dispatcher.add(std::move(command));
}

}  // namespace virelant::desktop_shell
