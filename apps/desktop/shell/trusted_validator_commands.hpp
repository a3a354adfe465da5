#pragma once
// The Trusted Validator commands: the two enrollment starts over the
// credential socket (their answer carries the enrollment link), the
// enrollment, lifecycle and replacement steps over the file bridge. They
// keep no state; the control panel holds the ids between calls.
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/credential_client.hpp"
#include "apps/desktop/supervision/direct_access_bridge.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

// The channels' time limits; tests shorten them.
struct TrustedValidatorTiming {
  supervision::BridgeTiming bridge;
  supervision::CredentialLimits credential;
};

void add_trusted_validator_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state,
                                    TrustedValidatorTiming timing = {});

}  // namespace virelant::desktop_shell
