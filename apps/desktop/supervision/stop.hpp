#pragma once
// Stopping the agent. The desktop signals only an agent it launched itself:
// it closes the agent's standard input, waits at most 10 s, then kills it
// (SIGTERM and 3 s first when it no longer holds the pipe). An attached
// agent is only waited for. When Background Startup owns the agent, the
// Stop command first turns Background Startup off.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/commit_point.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

inline constexpr std::string_view kExternalAgentText =
    "The external Agent is still running. Stop it in the app or Terminal that launched it, then Retry. "
    "Desktop "
    "will not signal an external PID.";

// Ends one owned child; on success it has exited and been reaped. The error
// is the system's text.
boost::asio::awaitable<std::expected<void, std::string>> stop_owned_child(AgentChild& child,
                                                                          const Committed& committed);

// The stop sequence; the caller holds command_lock and lifecycle_lock.
boost::asio::awaitable<std::expected<ServerStatusPayload, std::string>> stop_server_internal(
    ServerProcessState& s, const Committed& committed);

// The `stop_server` command: the status payload, or the error the control
// panel shows (a sentence or a reason code). It meets the quit at `commit`
// once it holds its locks.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> stop_server(ServerProcessState& s,
                                                                                       CommitPoint commit);

}  // namespace virelant::supervision
