#pragma once
// Launching the desktop's own agent: the last checks under lifecycle_lock
// and the launch lock, the spawn, the record of the new child, the two
// relays of its output into the log and the readiness check. The launch
// works for the lifecycle generation its caller created and quietly gives
// way when that moves on.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/supervision/bundle_paths.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

// Success also when the launch was cancelled (nothing is left running then);
// the error is the user's text. It never records the state "error" itself.
boost::asio::awaitable<std::expected<void, std::string>> start_server_inner(AgentStartProfile profile,
                                                                            ServerProcessState& s,
                                                                            std::uint64_t generation,
                                                                            const Committed& committed);

// Relays one output stream of the launch of `generation` (child `pid`) into
// the log, line by line, `prefix` in front. From the first line that is not
// UTF-8 on it appends nothing more, but drains the stream to its end, so
// that the agent's writes keep succeeding.
boost::asio::awaitable<void> relay_agent_output(ServerProcessState& s, base::UniqueFd stream,
                                                std::string prefix, std::uint64_t generation,
                                                std::uint32_t pid);

}  // namespace virelant::supervision
