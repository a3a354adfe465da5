#pragma once
// The pairing code relay: asking the agent for a new code over the
// credential socket first, for an owned or an attached agent alike, and
// signalling the desktop's own child (SIGUSR1 through /bin/kill) only when
// the socket or its operation is not there. A request that may have reached
// the agent is never repeated by the other route.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/credential_client.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

// What one credential exchange for a new code gave.
struct PairingOutcome {
  enum class Kind { NewCode, ChannelUnavailable, NotConfirmed, Failed };
  Kind kind = Kind::NotConfirmed;
  std::string text;  // NewCode: the code; Failed: the agent's message
};
PairingOutcome classify_pairing_exchange(
    const std::expected<CredentialResponse, CredentialExchangeFailure>& result);

struct PairingRefreshAction {
  enum class Kind { Adopt, SignalChild, Fail };
  Kind kind = Kind::Fail;
  std::string text;  // Adopt: the code; Fail: the error
  bool operator==(const PairingRefreshAction&) const = default;
};
PairingRefreshAction pairing_refresh_action(const PairingOutcome& outcome, bool owned_child_present);

// Stores `code` as the current pairing code and logs that it changed.
void adopt_connection_package_pairing_code(ServerProcessState& s, std::string code);

boost::asio::awaitable<std::expected<void, std::string>> refresh_pairing_code_for_lifecycle(
    ServerProcessState& s);

// The `refresh_pairing_code` command: the status payload or the error text.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> refresh_pairing_code(
    ServerProcessState& s);

}  // namespace virelant::supervision
