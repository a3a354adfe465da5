/*
 * Each stage returns its own error at once, and the next one runs only after success. Under
 * lifecycle_lock, decision_locked tells whether the foreground may own the agent; if not,
 * disable_detailed turns Background Startup off. That lock is then given up so that command_lock
 * can be taken ahead of it, the order stop_foreground also uses. With both held, the older login
 * item is unregistered, the desktop's agent is stopped, and the process list and the child slot
 * are checked.
 */
#include "apps/desktop/supervision/quiesce.hpp"

#include "apps/desktop/supervision/background_startup.hpp"
#include "apps/desktop/supervision/login_status.hpp"
#include "apps/desktop/supervision/ownership.hpp"
#include "apps/desktop/supervision/stop.hpp"
#include "shared/async/blocking_pool.hpp"

namespace virelant::supervision {
namespace {

using Done = std::expected<void, std::string>;
using platform::login_items::Item;

constexpr std::string_view kStillRunning = "Local Agent is still running.";

Done quiesce_failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

boost::asio::awaitable<Done> quiesce_for_account_logout(ServerProcessState& s, const Committed& committed) {
  // Set before the first co_await, so verifier_still_owns_lifecycle already answers false while
  // the stages below wait for their locks.
  s.logout_in_progress.store(true, std::memory_order_release);
  Services& services = s.services();

  {
    // journal.lock, here and inside Turn Off, is this desktop's only under
    // lifecycle_lock; released before command_lock is taken below.
    auto lifecycle = co_await s.lifecycle_lock.lock();
    OwnershipDecision decision;
    {
      auto journal = services.vault_lock(vault::kJournalLock);
      if (!journal) co_return quiesce_failure(journal.error());
      auto decide = [&services] { return decision_locked(services); };
      decision = co_await async::run_blocking(decide);
    }
    if (!decision.foreground_allowed) {
      // Turn Off takes journal.lock itself.
      const auto off = co_await disable_detailed(services, committed);
      if (!off) co_return quiesce_failure(off.error().reason);
    }
  }

  auto command = co_await s.command_lock.lock();
  auto lifecycle = co_await s.lifecycle_lock.lock();

  auto legacy_status = [&services] { return normalized_status(*services.login_items, Item::LegacyAgent); };
  const auto legacy = background_agent::state_from_parts(co_await async::run_blocking(legacy_status));
  if (legacy.status == kStatusUnreadable)
    co_return quiesce_failure("Background Agent status is unavailable.");
  if (is_registered(legacy.status)) {
    auto remove = [&services] { return background_agent::native::unregister(*services.login_items); };
    if (auto removed = co_await async::run_blocking(remove); !removed)
      co_return quiesce_failure(removed.error());
    // The status is read again because a successful unregister call alone is not taken as proof;
    // an unreadable answer counts as failure too.
    const std::uint32_t after = co_await async::run_blocking(legacy_status);
    if (is_registered(after) || after == kStatusUnreadable)
      co_return quiesce_failure("Background Agent could not be suspended.");
    s.persistent.set(false);
  }

  if (auto stopped = co_await stop_server_internal(s, committed); !stopped)
    co_return quiesce_failure(stopped.error());

  const auto exe = services.server_binary();
  if (!exe) co_return quiesce_failure(exe.error());
  auto list = [&services, &exe] { return services.processes(*exe); };
  const auto remaining = co_await async::run_blocking(list);
  if (!remaining) co_return quiesce_failure(remaining.error());
  // Stopping the owned child does not end a copy started by hand: with pid 9 still listed for this
  // binary, the result is a failure.
  if (!remaining->empty()) co_return quiesce_failure(kStillRunning);

  auto held = co_await s.child.mutex.lock();
  // A child handle still stored counts as a running agent, even when the process list came back
  // empty.
  if (s.child.value) co_return quiesce_failure(kStillRunning);
  co_return Done{};
}

}  // namespace virelant::supervision
