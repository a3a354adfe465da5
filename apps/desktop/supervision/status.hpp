#pragma once
// The status command, and finding and attaching to an agent that the
// desktop did not start (the background broker's, or one run by hand). An
// attached agent is shown and its pairing code relayed, but it is never
// signalled and never owned.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

// A verified agent, none when no agent process and no listener exist, or the
// text of why what exists cannot be accepted.
boost::asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>> discover_external_agent(
    ServerProcessState& s);

// Records the agent as the running, verified, attached one. A pairing code
// seen for another process is dropped.
boost::asio::awaitable<void> attach_verified_agent(ServerProcessState& s, std::string url,
                                                   std::string message, discovery::ProcessIdentity identity);

// Drops the pairing code when the supervised pid changes to `next_pid`;
// true when it was dropped.
bool invalidate_pairing_for_external_lifecycle_change(std::optional<std::uint32_t> next_pid,
                                                      ServerProcessState& s);

inline constexpr std::string_view kVerifiedExistingAgent = "Verified existing Agent";

// The `get_server_status` command; it never fails.
boost::asio::awaitable<ServerStatusPayload> get_server_status(ServerProcessState& s);

}  // namespace virelant::supervision
