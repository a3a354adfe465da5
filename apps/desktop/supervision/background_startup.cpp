/*
 * Turns the broker's login item on and off in coroutines that hand login item calls and process
 * listings to run_blocking. Turning on removes a registered legacy item and waits for its agent to
 * go before it checks for vacancy and registers the broker. Turning off unregisters first and then
 * polls the process lists until they are clear. Both stop at the first failure without undoing
 * earlier steps, so a failed Turn On can leave the legacy item already removed.
 */
#include "apps/desktop/supervision/background_startup.hpp"

#include "apps/desktop/supervision/login_status.hpp"
#include "shared/async/blocking_pool.hpp"

namespace virelant::supervision {
namespace {

using platform::login_items::Item;
using std::chrono::milliseconds;

// With this pause, 100 lists wait about 10 seconds for the legacy agent and 120 passes about 12
// seconds for the cleanup, plus the time the listings take.
constexpr milliseconds kPollPause{100};
constexpr int kLegacyAgentLists = 100;
constexpr int kCleanupPasses = 120;

}  // namespace

// The status is read back because a call can be accepted and still leave the item unregistered;
// both checks must pass.
std::expected<void, std::string> register_explicitly(const Services& services, const Committed&) {
  const auto registered = services.login_items->register_item(Item::Broker);
  const std::uint32_t status = normalized_status(*services.login_items, Item::Broker);
  if (!registered || !is_registered(status)) return std::unexpected(std::string("macos_registration_failed"));
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> enroll_or_register(const Services& services,
                                                                            const Committed& committed) {
  using Result = std::expected<void, std::string>;
  // This local lives in the coroutine frame, so the lock spans every suspension below.
  auto launch_lock = services.launch_lock(services.config_dir());
  if (!launch_lock) co_return std::unexpected(std::string("agent_launch_busy"));
  const auto agent = services.bundled_program("virelant-server");
  if (!agent) co_return std::unexpected(agent.error());

  auto legacy_status = [&services] { return normalized_status(*services.login_items, Item::LegacyAgent); };
  const std::uint32_t legacy = co_await async::run_blocking(legacy_status);
  // Taking an unreadable status for an absent item would skip the removal and could leave a legacy
  // item registered beside the broker.
  if (legacy == kStatusUnreadable)
    co_return std::unexpected(std::string("legacy_registration_status_unknown"));
  if (is_registered(legacy)) {
    auto remove_legacy = [&services] { return background_agent::unregister(*services.login_items); };
    const auto removed = co_await async::run_blocking(remove_legacy);
    if (!removed) co_return std::unexpected(std::string("legacy_registration_cleanup_failed"));
    // Its agent ends once the item is gone; past the last list the vacancy
    // check below decides.
    for (int i = 0; i < kLegacyAgentLists; ++i) {
      auto list = [&services, &agent] { return services.processes(*agent); };
      const auto found = co_await async::run_blocking(list);
      if (!found) co_return std::unexpected(std::string("agent_identity_unavailable"));
      if (found->empty()) break;
      co_await services.sleep(kPollPause);
    }
  }

  // Taken after the wait, so the journal is not held during the polling, and before the vacancy
  // check, so that check and the registration happen under one lock.
  auto journal = services.vault_lock(vault::kJournalLock);
  if (!journal) co_return std::unexpected(journal.error());
  const auto vacant = co_await services.require_vacant(*agent);
  if (!vacant) co_return std::unexpected(std::string("agent_ownership_conflict"));
  auto do_register = [&services, &committed] { return register_explicitly(services, committed); };
  const Result registered = co_await async::run_blocking(do_register);
  if (!registered) co_return registered;
  journal->release();
  co_return Result{};
}

boost::asio::awaitable<std::expected<void, TurnOffFailure>> disable_detailed(const Services& services,
                                                                             const Committed&) {
  auto fail = [](std::string stage, std::string reason) {
    return std::unexpected(TurnOffFailure{std::move(stage), std::move(reason)});
  };
  {
    // The lock object ends with this scope. It shows that the journal was free at the start and
    // does not cover the steps below.
    auto journal = services.vault_lock(vault::kJournalLock);
    if (!journal) co_return fail("journal_lock", journal.error());
  }
  auto statuses = [&services] {
    return std::pair(normalized_status(*services.login_items, Item::LegacyAgent),
                     normalized_status(*services.login_items, Item::Broker));
  };
  const auto [legacy, broker] = co_await async::run_blocking(statuses);
  // Must be worked out from statuses read before the unregistering, which changes them; the loop
  // at the end needs the earlier state.
  const bool was_registered = is_registered(legacy) || is_registered(broker);

  auto unregister = [&services] {
    const auto done = platform::login_items::unregister_broker(*services.login_items);
    return std::pair(done.has_value(), normalized_status(*services.login_items, Item::Broker));
  };
  const auto [unregistered, broker_after] = co_await async::run_blocking(unregister);
  if (!unregistered) co_return fail("service_unregister", "macos_unregistration_failed");
  // A successful call is not enough: if the broker item still reads as present afterwards, Turn
  // Off stops here, before it touches the legacy item.
  if (!is_absent(broker_after)) co_return fail("confirm_cleanup", "macos_cleanup_unconfirmed");

  if (is_registered(legacy)) {
    auto remove_legacy = [&services] { return background_agent::unregister(*services.login_items); };
    const auto removed = co_await async::run_blocking(remove_legacy);
    if (!removed) co_return fail("legacy_service_unregister", "legacy_registration_cleanup_failed");
  }

  for (int pass = 0; pass < kCleanupPasses; ++pass) {
    // Both paths are looked up again on each pass, so a bundle that goes missing during the wait
    // ends it with the lookup's error.
    const auto broker_path = services.bundled_program("virelant-background-broker");
    if (!broker_path) co_return fail("confirm_cleanup", broker_path.error());
    auto list_brokers = [&services, &broker_path] { return services.processes(*broker_path); };
    const auto brokers = co_await async::run_blocking(list_brokers);
    if (!brokers) co_return fail("broker_process_check", "broker_identity_unavailable");
    const auto agent_path = services.bundled_program("virelant-server");
    if (!agent_path) co_return fail("confirm_cleanup", agent_path.error());
    auto list_agents = [&services, &agent_path] { return services.processes(*agent_path); };
    const auto agents = co_await async::run_blocking(list_agents);
    if (!agents) co_return fail("agent_process_check", "agent_identity_unavailable");
    // A broker always holds up success, but an agent does so only if an item was registered at the
    // start. With nothing registered, a running agent is taken as a foreground one and the first
    // pass can succeed.
    if (brokers->empty() && !(was_registered && !agents->empty()))
      co_return std::expected<void, TurnOffFailure>{};
    // The pause follows the last pass as well, so running out of passes means 120 sleeps.
    co_await services.sleep(kPollPause);
  }
  co_return fail("confirm_cleanup", "background_process_cleanup_unconfirmed");
}

}  // namespace virelant::supervision
