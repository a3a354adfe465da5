/*
 * Reports the state of Background Startup and turns it on or off. The status object is built from
 * two login items, the journal lock, the ownership decision and the process lists;
 * persistence_payload makes it on the blocking pool and updates s.persistent from it. Both
 * commands end in that payload. set_persistence takes the account lock first when turning on, then
 * the command lock and the lifecycle lock, passes the commit point, changes the enrollment and
 * saves the preference last.
 */
#include "apps/desktop/supervision/persistence.hpp"

#include "apps/desktop/supervision/background_startup.hpp"
#include "apps/desktop/supervision/login_status.hpp"
#include "apps/desktop/supervision/ownership.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

using Json = nlohmann::ordered_json;
using platform::login_items::Item;
using Answer = std::expected<Json, std::string>;

std::string_view message_for(std::string_view broker_status) {
  if (broker_status == "macos_approval_required") {
    return "Approve Background Startup in System Settings \u2192 Login Items, then Refresh Status.";
  }
  if (broker_status == "active_verified") return "Background Startup is running.";
  if (broker_status == "starting_broker") return "Starting Background Startup\u2026";
  if (broker_status == "not_enrolled") return "Background Startup is not enrolled.";
  // Lock errors arrive here as statuses too: "broker_busy", for example, has no text of its own
  // and gets the recovery message.
  return "Background Startup needs recovery. Refresh status and retry; no readiness is assumed.";
}

bool running(const Services& services, const std::expected<std::filesystem::path, std::string>& exe) {
  // A missing path and a failed listing both count as not running, so an unknown state cannot be
  // reported as active_verified.
  if (!exe) return false;
  const auto listed = services.processes(*exe);
  return listed && !listed->empty();
}

Answer refuse(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

namespace background_broker_control {

Json status(const Services& services, bool user_preference) {
  const std::uint32_t broker = normalized_status(*services.login_items, Item::Broker);
  const std::uint32_t legacy = normalized_status(*services.login_items, Item::LegacyAgent);
  OwnershipDecision decision;
  std::optional<std::string> lock_code;
  // The guard lives to the end of the if and else, so the journal lock covers decision_locked and
  // is free again before the process lists are read. On failure the lock's error becomes both the
  // decision's reason and the lock code.
  if (auto journal = services.vault_lock(vault::kJournalLock)) {
    decision = decision_locked(services);
  } else {
    decision = {false, "journal_lock", journal.error()};
    lock_code = journal.error();
  }
  std::string broker_status;
  // The order sets the priority: a pending approval (2) hides a lock error, and a lock error hides
  // an enabled broker (1). Item 2 with "broker_busy" gives macos_approval_required, yet
  // registration_available is false.
  if (broker == 2) {
    broker_status = "macos_approval_required";
  } else if (lock_code) {
    broker_status = *lock_code;
  } else if (broker == 1) {
    // An enabled item alone is not enough: the broker and the agent must both be listed, or the
    // status stays starting_broker.
    const bool both = running(services, services.bundled_program("virelant-background-broker")) &&
                      running(services, services.server_binary());
    broker_status = both ? "active_verified" : "starting_broker";
  } else {
    broker_status = "not_enrolled";
  }
  Json out = Json::object();
  // ordered_json keeps the order of insertion, so a new key has to be added at its alphabetical
  // place.
  out["broker_status"] = broker_status;
  out["foreground_ownership"] = decision.to_json();
  out["legacy_service_status"] = std::string(service_status_text(legacy));
  out["message"] = std::string(message_for(broker_status));
  // Item values 0 to 3 allow registration if the journal lock was free; 4 does not.
  out["registration_available"] = broker <= 3 && !lock_code;
  out["service_status"] = std::string(service_status_text(broker));
  out["user_preference"] = user_preference;
  return out;
}

}  // namespace background_broker_control

namespace server_process {

boost::asio::awaitable<Json> persistence_payload(ServerProcessState& s) {
  const Services& services = s.services();
  // Loading the settings reads a file, so it runs in the same blocking job as the status. The
  // reference to services holds because the coroutine waits for the job.
  auto build = [&services] {
    const auto cfg = settings::DesktopConfig::load_from(services.config_dir());
    return background_broker_control::status(services, cfg.background_persistence_enabled);
  };
  Json out = co_await async::run_blocking(build);
  s.persistent.set(out["service_status"] == "enabled");
  co_return out;
}

}  // namespace server_process

boost::asio::awaitable<Json> get_persistence_status(ServerProcessState& s) {
  // The same order as in set_persistence, command before lifecycle; taking them the other way
  // round could deadlock the two commands.
  auto command = co_await s.command_lock.lock();
  // The read takes journal.lock, which a launch may be holding.
  auto lifecycle = co_await s.lifecycle_lock.lock();
  co_return co_await server_process::persistence_payload(s);
}

boost::asio::awaitable<Answer> set_persistence(ServerProcessState& s, bool enabled, bool consent,
                                               const PreAgentRevalidate& revalidate, CommitPoint commit) {
  if (auto active = s.ensure_desktop_active(); !active) co_return std::unexpected(active.error());
  // Declared outside the branch so that the lock, once moved in, lasts until the command ends.
  // When turning off it stays empty.
  async::AsyncMutex::Guard account_lock;
  if (enabled) {
    if (!consent) co_return refuse("Explicit consent is required to enroll Background Startup.");
    // Called before the command lock is taken, so waiting for the account side does not block
    // other commands.
    auto revalidated = co_await revalidate(s, commit);
    if (!revalidated) co_return std::unexpected(std::move(revalidated.error()));
    if (revalidated->status != RevalidationStatus::Valid) {
      co_return refuse("Current account and Target authority must be verified before enrollment.");
    }
    account_lock = std::move(revalidated->account_lock);
  }
  auto command = co_await s.command_lock.lock();
  auto lifecycle = co_await s.lifecycle_lock.lock();
  // Passed only with the locks held and before the first change here. The value it yields goes to
  // each changing call below.
  const auto committed = commit.pass();
  if (!committed) co_return CommitPoint::refusal();
  const Services& services = s.services();

  if (!enabled) {
    // A failure returns before change_settings, so the saved preference keeps its value, as the
    // error text says.
    const auto off = co_await disable_detailed(services, *committed);
    if (!off) {
      co_return std::unexpected(
          "Turn Off failed at " + off.error().stage + " [" + off.error().reason +
          "]. Background Startup cleanup is not confirmed; saved preference was not changed.");
    }
  } else {
    // Checked after the revalidation and the lock waits, during which a logout may have begun.
    if (s.logout_in_progress.load()) co_return refuse(kLogoutInProgressText);
    {
      // The child mutex is held just for this look; a foreground agent has to be stopped before
      // the broker is enrolled.
      auto held = co_await s.child.mutex.lock();
      if (s.child.value) co_return refuse("Stop foreground Remote Access, then enroll Background Startup.");
    }
    auto saved_mode = [&services] {
      return settings::DesktopConfig::load_from(services.config_dir()).access_mode;
    };
    // Without a saved access mode the enrollment is refused before anything is registered.
    if (!(co_await async::run_blocking(saved_mode)))
      co_return refuse("Choose an access mode before enrollment.");
    const auto on = co_await enroll_or_register(services, *committed);
    if (!on) co_return std::unexpected(on.error());
  }

  const auto saved = co_await s.change_settings(
      [enabled](settings::DesktopConfig& cfg) { cfg.background_persistence_enabled = enabled; }, *committed);
  if (!saved) co_return std::unexpected(saved.error());
  // Built after the save, with the locks still held, so user_preference shows the new value.
  co_return co_await server_process::persistence_payload(s);
}

}  // namespace virelant::supervision
