#pragma once
// Whether the agent the desktop launched is really listening: one check of
// the launch's identity at the URL its output named, and the publication of
// that outcome in the agent record, which only the launch that still owns
// the record may make. A verified agent is never demoted by a later failure.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

using ListenerResult = std::expected<discovery::Agent, ListenerFailure>;

// One check of the agent of `launch`.
boost::asio::awaitable<ListenerResult> probe_managed_listener(ServerProcessState& s,
                                                              ManagedAgentLaunch launch);

// Stores and logs `result` while `launch` still owns the record; true when
// it was a verified agent that was accepted (now or before).
boost::asio::awaitable<bool> publish_listener_result(ServerProcessState& s, ManagedAgentLaunch launch,
                                                     ListenerResult result);

// The outcome of one readiness pass.
struct NoOwnedChild {};
struct NotReady {};
struct ReadinessVerified {};
using Readiness = std::variant<ReadinessVerified, NotReady, NoOwnedChild, ListenerFailure>;

boost::asio::awaitable<Readiness> managed_agent_readiness(ServerProcessState& s, std::uint64_t generation);

// Waits at most 40 s for the launch of `generation` to become verified: the
// payload of the running, verified agent, or the user's text. It passes
// `commit` only to stop an agent it refuses.
boost::asio::awaitable<std::expected<ServerStatusPayload, std::string>> wait_for_agent_readiness(
    ServerProcessState& s, std::uint64_t generation, const CommitPoint& commit);

// The user's text for a final verification failure.
std::string managed_listener_error(ListenerFailure reason);

// Stops the owned agent of the launch of `generation` whose listener was
// refused for `reason`: nothing the desktop started and could not verify
// keeps running. The record then shows "error" with the refusal's text and
// keeps the failed verification; a launch that no longer owns the record is
// left alone.
boost::asio::awaitable<void> stop_refused_agent(ServerProcessState& s, std::uint64_t generation,
                                                ListenerFailure reason, const Committed& committed);

// The readiness check of every launch: retries every 250 ms while the agent
// is not there yet, at most 40 s, then publishes what it found and stops an
// agent it could not verify.
boost::asio::awaitable<void> verify_url_reachability(ServerProcessState& s, ManagedAgentLaunch launch,
                                                     Committed committed);

inline constexpr std::string_view kStartCancelledText = "Agent startup was cancelled.";

}  // namespace virelant::supervision
