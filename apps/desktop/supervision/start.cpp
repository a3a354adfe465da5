/*
 * Starts the agent, or attaches to one that already runs, for the control panel and for Direct
 * Access. Both commands check the account, take command_lock, check for quit and logout again,
 * reap an exited child, and look for an existing agent before launching. Each launch gets a new
 * lifecycle generation, and a failed launch may write its error into the shared state only while
 * that generation is current. start_server hands the launch to a detached task, while
 * ensure_agent_for_direct_access awaits it and then waits for readiness.
 */
#include "apps/desktop/supervision/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "apps/desktop/supervision/launch.hpp"
#include "apps/desktop/supervision/readiness.hpp"
#include "apps/desktop/supervision/status.hpp"

namespace virelant::supervision {
namespace {

using PayloadResult = std::expected<ServerStatusPayload, std::string>;

PayloadResult refused(std::string_view text) { return PayloadResult(std::unexpect, text); }

// The account check's verdict for a start: none to go on.
std::optional<std::string_view> account_refusal(const ServerProcessState& s, RevalidationStatus account) {
  // The account's refusal wins over a logout in progress, so the caller sees the more specific
  // text when both apply.
  if (const auto refusal = agent_start_refusal(account)) return refusal;
  if (s.logout_in_progress.load()) return kLogoutInProgressText;
  return std::nullopt;
}

// Asked again once command_lock is held: the wait for the lock can be long, and a quit or logout
// may have begun since the first check.
std::optional<std::string_view> inactive(const ServerProcessState& s) {
  if (s.quitting.load()) return kQuittingText;
  if (s.logout_in_progress.load()) return kLogoutInProgressText;
  return std::nullopt;
}

}  // namespace

// Runs detached from start_server, so the mode and the commit value are its own copies, while `s`
// is a reference and must outlive the task. A failure is logged in any case, but reaches the panel
// only if no later command took over.
boost::asio::awaitable<void> launch_task(ServerProcessState& s, std::string access_mode,
                                         std::uint64_t generation, Committed committed) {
  const auto launched =
      co_await start_server_inner(AgentStartProfile::access_mode(access_mode), s, generation, committed);
  if (launched) co_return;
  s.add_log("[desktop] Failed to start server: " + launched.error());
  // If this launch has generation 4 and a stop has moved the current one to 5, writing "error" now
  // would overwrite the state that the stop set.
  if (s.lifecycle_generation.load() != generation) co_return;
  s.state.set("error");
  s.message.set("Error: " + launched.error());
  co_await s.clear_connection_state();
}

boost::asio::awaitable<PayloadResult> start_server(ServerProcessState& s, RevalidationStatus account,
                                                   CommitPoint commit) {
  if (const auto refusal = account_refusal(s, account)) co_return refused(*refusal);
  auto command = co_await s.command_lock.lock();
  if (const auto refusal = inactive(s)) co_return refused(*refusal);
  (void)co_await s.reap_if_exited();
  const std::string word = s.state.get();
  // A start while the agent is starting, running or stopping is answered with the current status,
  // not with an error, and launches nothing.
  if (word != "stopped" && word != "error") co_return s.to_payload();

  const auto found = co_await discover_external_agent(s);
  if (!found) co_return refused(found.error());
  const auto mode = s.access_mode.get();
  // The mode matters only for a launch; an agent that is already there is attached even when no
  // mode was ever chosen.
  if (!*found && !mode) co_return refused("Choose an access mode before starting Virelant.");
  // Passed after discovery, which can suspend for a while, and before the first write to the
  // state, so that a refusal here leaves the status as it was.
  const auto committed = commit.pass();
  if (!committed) co_return CommitPoint::refusal();
  if (*found) {
    co_await attach_verified_agent(s, (*found)->url, std::string(kVerifiedExistingAgent), (*found)->identity);
    co_return s.to_payload();
  }
  co_await s.clear_connection_state();
  s.state.set("starting");
  s.message.set("Starting Virelant server (" + *mode + ")\u2026");
  s.add_log("[desktop] Starting server with access mode: " + *mode);
  // Taken after "starting" is set and before the task exists, so the task can tell its own launch
  // from any later one.
  const std::uint64_t generation = s.advance_generation();
  // The answer shows "starting" however fast the launch goes.
  ServerStatusPayload starting = s.to_payload();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        launch_task(s, *mode, generation, *committed), boost::asio::detached);
  co_return starting;
}

// Sorts the readiness of the managed agent into four outcomes: verified answers at once, not ready
// waits, a listener failure stops the agent and refuses, and anything else goes on to look for an
// external agent. Only when that search finds none and the state is neither "running" nor
// "starting" is the loopback profile launched.
boost::asio::awaitable<PayloadResult> ensure_agent_for_direct_access(ServerProcessState& s,
                                                                     RevalidationStatus account,
                                                                     CommitPoint commit) {
  if (const auto refusal = account_refusal(s, account)) co_return refused(*refusal);
  auto command = co_await s.command_lock.lock();
  if (const auto refusal = inactive(s)) co_return refused(*refusal);
  (void)co_await s.reap_if_exited();
  // Read under command_lock, so the readiness check and the later wait concern the agent that was
  // current when this command got its turn.
  const std::uint64_t generation = s.lifecycle_generation.load();

  const Readiness pass = co_await managed_agent_readiness(s, generation);
  if (std::holds_alternative<ReadinessVerified>(pass)) co_return s.to_payload();
  if (std::holds_alternative<NotReady>(pass)) {
    // The wait goes on without the lock; held, it would keep stop_server and get_server_status
    // waiting until the agent was ready or the wait gave up.
    command.release();
    co_return co_await wait_for_agent_readiness(s, generation, commit);
  }
  if (const auto* failure = std::get_if<ListenerFailure>(&pass)) {
    // Stopping the refused agent is a change too, so it needs the commit point just as a launch
    // does.
    const auto committed = commit.pass();
    if (!committed) co_return CommitPoint::refusal();
    co_await stop_refused_agent(s, generation, *failure, *committed);
    co_return refused(managed_listener_error(*failure));
  }

  const auto found = co_await discover_external_agent(s);
  if (!found) co_return refused(found.error());
  if (*found) {
    if (!commit.pass()) co_return CommitPoint::refusal();
    co_await attach_verified_agent(s, (*found)->url, std::string(kVerifiedExistingAgent), (*found)->identity);
    co_return s.to_payload();
  }
  const std::string word = s.state.get();
  // Discovery found no agent, yet the state says one is running or on its way. Waiting for that
  // one avoids launching a second beside it.
  if (word == "running" || word == "starting") {
    command.release();
    co_return co_await wait_for_agent_readiness(s, generation, commit);
  }

  const auto committed = commit.pass();
  if (!committed) co_return CommitPoint::refusal();
  co_await s.clear_connection_state();
  s.state.set("starting");
  s.message.set("Starting Agent for Direct Access\u2026");
  s.add_log("[desktop] Starting Agent with Direct Access loopback profile");
  const std::uint64_t launched_generation = s.advance_generation();
  // Awaited with command_lock held, unlike the launch in start_server, so no other command that
  // takes the lock can slip in before its outcome is known.
  const auto launched = co_await start_server_inner(AgentStartProfile::direct_access_loopback(), s,
                                                    launched_generation, *committed);
  command.release();
  if (launched) co_return co_await wait_for_agent_readiness(s, launched_generation, commit);
  // Same rule as in launch_task: the error is recorded only for the current launch. The caller is
  // told of the failure either way.
  if (s.lifecycle_generation.load() == launched_generation) {
    s.state.set("error");
    s.message.set("Error: " + launched.error());
    co_await s.clear_connection_state();
  }
  co_return refused(launched.error());
}

}  // namespace virelant::supervision
