/*
 * Stops the agent, whether the desktop owns it or not, and turns off background startup when that
 * is what runs it. stop_server takes the locks, passes the commit point, asks who may run the
 * agent, and then calls stop_server_internal. That function ends an owned child through
 * stop_owned_child, or removes a legacy login item and polls the process list until the external
 * agent is gone. Success is recorded only after the child was reaped or the list came back empty.
 */
#include "apps/desktop/supervision/stop.hpp"

#include "apps/desktop/supervision/background_startup.hpp"
#include "apps/desktop/supervision/login_status.hpp"
#include "apps/desktop/supervision/ownership.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

using platform::login_items::Item;
using std::chrono::milliseconds;

constexpr milliseconds kStdinGrace{10'000};
constexpr milliseconds kSigtermGrace{3'000};
constexpr milliseconds kExternalPollPause{100};
// 30 polls with a pause of 100 ms make 3,000 ms; the time taken to list the processes comes on
// top.
constexpr int kExternalPolls = 30;

using Stopped = std::expected<void, std::string>;

// Separates three results of a timed wait: a failed wait is an error, a timeout is success with
// `done` false, and an exit sets `done`. The caller moves on to stronger means only after a
// timeout.
Stopped exited_in_time(const std::expected<std::optional<ChildExit>, std::string>& waited, bool& done) {
  done = false;
  if (!waited) return std::unexpected(waited.error());
  done = waited->has_value();
  return {};
}

// Listing blocks, so it runs on the pool; both references must stay valid until this coroutine is
// done, which awaiting it directly ensures.
boost::asio::awaitable<std::expected<std::vector<ProcessIdentity>, std::string>> list_agents(
    const Services& services, const std::filesystem::path& exe) {
  auto list = [&services, &exe] { return services.processes(exe); };
  co_return co_await async::run_blocking(list);
}

}  // namespace

// Goes from gentle to forced. A child that has already exited needs nothing; otherwise its input
// is closed and it gets 10 s. The terminate signal with its 3 s is used only when the input could
// not be closed, so a child that ignores the closed input is killed next.
boost::asio::awaitable<Stopped> stop_owned_child(AgentChild& child, const Committed&) {
  const auto polled = child.try_wait();
  if (!polled) co_return std::unexpected(polled.error());
  if (*polled) co_return Stopped{};
  bool done = false;
  if (child.close_stdin()) {
    // The agent shuts down in order when its standard input ends.
    const auto waited = co_await child.wait_for(kStdinGrace);
    if (auto ok = exited_in_time(waited, done); !ok) co_return ok;
    if (done) co_return Stopped{};
  } else if (child.pid() > 0 && child.terminate()) {
    const auto waited = co_await child.wait_for(kSigtermGrace);
    if (auto ok = exited_in_time(waited, done); !ok) co_return ok;
    if (done) co_return Stopped{};
  }
  if (auto killed = child.kill(); !killed) co_return std::unexpected(killed.error());
  // Waits without a limit, because a killed child must still be reaped before it counts as
  // stopped.
  const auto reaped = co_await child.wait();
  if (!reaped) co_return std::unexpected(reaped.error());
  co_return Stopped{};
}

boost::asio::awaitable<std::expected<ServerStatusPayload, std::string>> stop_server_internal(
    ServerProcessState& s, const Committed& committed) {
  Services& services = s.services();
  const std::string state_before = s.state.get();
  // Three signs of an agent are tried from cheap to costly: the recorded state, a registered
  // child, and last the list of processes.
  bool anything = state_before == "starting" || state_before == "running";
  if (!anything) {
    auto held = co_await s.child.mutex.lock();
    anything = s.child.value != nullptr;
  }
  if (!anything) {
    const auto exe = services.server_binary();
    if (!exe) co_return std::unexpected(exe.error());
    const auto running = co_await list_agents(services, *exe);
    if (!running) co_return std::unexpected(running.error());
    // Nothing to stop is a success: leftover connection data is cleared, and the generation stays
    // as it is.
    if (running->empty()) {
      co_await s.clear_connection_state();
      co_return s.to_payload();
    }
  }

  // Advanced before anything is stopped, so that a launch still under way finds its generation
  // outdated and does not write its error over this stop.
  s.advance_generation();
  s.state.set("stopping");
  s.message.set("Stopping server\u2026");
  s.add_log("[desktop] Stopping server\u2026");

  // Held throughout the stop of an owned child, so that get_server_status cannot see the empty
  // slot and take the dying agent for a foreign one.
  auto held = co_await s.child.mutex.lock();
  std::unique_ptr<AgentChild> owned = std::move(s.child.value);
  if (owned) {
    const auto stopped = co_await stop_owned_child(*owned, committed);
    if (!stopped) {
      // Put back so that the desktop still owns the process and a later stop can try again.
      s.child.value = std::move(owned);
      co_return std::unexpected("Could not stop owned Agent: " + stopped.error());
    }
    s.add_log("[desktop] Owned Agent stopped");
    owned.reset();
  } else {
    // No child to guard, and the steps below can take seconds, so other users of the mutex need
    // not wait.
    held.release();
    auto legacy_status = [&services] { return normalized_status(*services.login_items, Item::LegacyAgent); };
    const std::uint32_t legacy = co_await async::run_blocking(legacy_status);
    // The item goes before the polling starts, since the loop below only watches and would
    // otherwise wait for an agent that nothing has told to end.
    if (is_registered(legacy)) {
      auto remove_legacy = [&services] { return background_agent::unregister(*services.login_items); };
      const auto removed = co_await async::run_blocking(remove_legacy);
      if (!removed) co_return std::unexpected(removed.error());
      s.persistent.set(false);
    }
    const auto exe = services.server_binary();
    if (!exe) co_return std::unexpected(exe.error());
    // An agent this desktop did not start is never signalled: give it about
    // 3 s to go (the older item's agent ends once the item is gone).
    for (int i = 0; i < kExternalPolls; ++i) {
      const auto running = co_await list_agents(services, *exe);
      if (!running) co_return std::unexpected(running.error());
      if (running->empty()) break;
      co_await services.sleep(kExternalPollPause);
    }
    // The loop lists before each pause, so an agent that ends during the 30th pause is noticed
    // only by this last look.
    const auto remaining = co_await list_agents(services, *exe);
    if (!remaining) co_return std::unexpected(remaining.error());
    if (!remaining->empty()) {
      s.state.set("error");
      s.message.set(std::string(kExternalAgentText));
      co_await s.clear_connection_state();
      co_return std::unexpected(std::string(kExternalAgentText));
    }
  }
  co_await s.mark_agent_stopped();
  co_return s.to_payload();
}

// Takes command_lock before lifecycle_lock, and passes the commit point only with both held, since
// waiting for them may take long enough for a quit to begin.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> stop_server(ServerProcessState& s,
                                                                                       CommitPoint commit) {
  if (auto active = s.ensure_desktop_active(); !active) co_return std::unexpected(active.error());
  auto command = co_await s.command_lock.lock();
  auto lifecycle = co_await s.lifecycle_lock.lock();
  const auto committed = commit.pass();
  if (!committed) co_return CommitPoint::refusal();
  Services& services = s.services();

  // Stays false when the journal lock cannot be taken, so an unknown owner is handled like
  // background startup, which is then turned off.
  bool foreground = false;
  {
    // The lock lasts to the end of this block: decision_locked runs under it, and it is free again
    // before disable_detailed is called.
    auto journal = services.vault_lock(vault::kJournalLock);
    if (journal) {
      auto decide = [&services] { return decision_locked(services); };
      const OwnershipDecision decision = co_await async::run_blocking(decide);
      foreground = decision.foreground_allowed;
    }
  }
  if (!foreground) {
    // Background startup is disabled first and the setting saved after that, both before the agent
    // is touched. A failure in either ends the command here with the agent not yet stopped, and
    // the setting never says "off" after a failed disable.
    const auto off = co_await disable_detailed(services, *committed);
    if (!off) co_return std::unexpected(off.error().reason);
    const auto saved = co_await s.change_settings(
        [](settings::DesktopConfig& cfg) { cfg.background_persistence_enabled = false; }, *committed);
    if (!saved) co_return std::unexpected(saved.error());
  }
  const auto stopped = co_await stop_server_internal(s, *committed);
  if (!stopped) co_return std::unexpected(stopped.error());
  co_return stopped->to_json();
}

}  // namespace virelant::supervision
