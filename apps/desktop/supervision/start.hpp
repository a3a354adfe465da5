#pragma once
// Starting the agent: the control panel's `start_server`, which answers at
// once and leaves the launch to a task, and the Direct Access start, which
// launches the loopback profile itself and waits until the agent verifies.
// Both run after the account check: the caller ran pre_agent_revalidate and
// holds its guard until the command returns; `account` is its status.
// Each meets the quit at `commit` right before it changes the agent.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/supervision/commit_point.hpp"
#include "apps/desktop/supervision/revalidation.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

boost::asio::awaitable<std::expected<ServerStatusPayload, std::string>> start_server(
    ServerProcessState& s, RevalidationStatus account, CommitPoint commit);

// The launch task of `start_server`: the launch, and its error recorded
// unless the generation moved on.
boost::asio::awaitable<void> launch_task(ServerProcessState& s, std::string access_mode,
                                         std::uint64_t generation, Committed committed);

boost::asio::awaitable<std::expected<ServerStatusPayload, std::string>> ensure_agent_for_direct_access(
    ServerProcessState& s, RevalidationStatus account, CommitPoint commit);

}  // namespace virelant::supervision
