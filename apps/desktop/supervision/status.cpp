/*
 * Keeps the shown status in step with the agent that really exists. get_server_status reaps an
 * exited child, takes command_lock, and runs discovery only when the desktop owns no child and no
 * logout is under way. The result goes through record_discovery, which attaches the found agent,
 * records an error, or notes that an attached agent has gone. Pairing codes are tied to one
 * process, so they are dropped before a new pid is recorded.
 */
#include "apps/desktop/supervision/status.hpp"

namespace virelant::supervision {

// Two kinds of "nothing" come back: an error means that the executable or the agent could not be
// accepted, while a value holding nullopt means there is no agent.
boost::asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>> discover_external_agent(
    ServerProcessState& s) {
  const auto exe = s.services().server_binary();
  if (!exe) co_return std::unexpected(exe.error());
  co_return co_await s.services().discover(*exe);
}

// Compares with the recorded pid, so it must run before the new pid is stored. Going from pid 41
// to none drops the code; none to none keeps it and returns false.
bool invalidate_pairing_for_external_lifecycle_change(std::optional<std::uint32_t> next_pid,
                                                      ServerProcessState& s) {
  if (s.pid.get() == next_pid) return false;
  s.pairing_code.set(std::nullopt);
  return true;
}

boost::asio::awaitable<void> attach_verified_agent(ServerProcessState& s, std::string url,
                                                   std::string message, discovery::ProcessIdentity identity) {
  // Held across every write, so that two attaches of one agent keep its code.
  s.external_agent.with([&](std::optional<discovery::ProcessIdentity>& attached) {
    // Compares the whole identity, not just the pid, so another process that came to have the same
    // pid does not inherit the code.
    if (attached != identity) s.pairing_code.set(std::nullopt);
    invalidate_pairing_for_external_lifecycle_change(identity.pid, s);
    s.state.set("running");
    s.message.set(std::move(message));
    s.pid.set(identity.pid);
    s.listener_verification.set(ListenerVerification::verified());
    s.target_url.set(std::move(url));
    attached = identity;
  });
  co_return;
}

namespace {

// Called with child.mutex held and no child registered, so the writes below cannot hit an agent
// that the desktop owns.
boost::asio::awaitable<void> record_discovery(
    ServerProcessState& s, const std::expected<std::optional<discovery::Agent>, std::string>& found) {
  if (!found) {
    s.state.set("error");
    s.message.set(found.error());
    s.pid.set(std::nullopt);
    s.external_agent.set(std::nullopt);
    co_await s.clear_connection_state();
  } else if (*found) {
    co_await attach_verified_agent(s, (*found)->url, std::string(kVerifiedExistingAgent), (*found)->identity);
  } else {
    s.external_agent.set(std::nullopt);
    // An attached agent has gone away.
    if (s.state.get() == "running") {
      invalidate_pairing_for_external_lifecycle_change(std::nullopt, s);
      s.state.set("stopped");
      s.message.set("Background Agent stopped");
      s.pid.set(std::nullopt);
      co_await s.clear_connection_state();
    }
  }
}

}  // namespace

boost::asio::awaitable<ServerStatusPayload> get_server_status(ServerProcessState& s) {
  (void)co_await s.reap_if_exited();
  auto command = co_await s.command_lock.lock();
  // The mutex is let go at the end of this block so that discovery does not hold up a launch that
  // wants to register its child; ownership is therefore checked again afterwards.
  bool owned = false;
  {
    auto held = co_await s.child.mutex.lock();
    owned = s.child.value != nullptr;
  }
  if (!owned && !s.logout_in_progress.load()) {
    const auto found = co_await discover_external_agent(s);
    // A launch may have registered its child while discovery ran: what
    // discovery saw of it (its process, or a running state) is not foreign.
    auto held = co_await s.child.mutex.lock();
    if (!s.child.value) co_await record_discovery(s, found);
  }
  co_return s.to_payload();
}

}  // namespace virelant::supervision
