/*
 * Decides whether a foreground agent may start by ruling out a background broker step by step. The
 * first step that finds one, or cannot tell, ends the check with a stage and a reason, and the
 * reason selects one of two user texts. The gates take the journal lock before deciding and pass
 * it to the caller on success, so the answer stays covered by the lock while the agent starts.
 */
#include "apps/desktop/supervision/ownership.hpp"

#include "apps/desktop/supervision/login_status.hpp"

namespace virelant::supervision {

using platform::login_items::Item;

nlohmann::ordered_json OwnershipDecision::to_json() const {
  // The keys go out with reason before stage, while the struct, and so the brace initialisers
  // below, have stage first.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["foreground_allowed"] = foreground_allowed;
  out["reason"] = reason;
  out["stage"] = stage;
  return out;
}

OwnershipDecision decision_locked(const Services& services) {
  switch (normalized_status(*services.login_items, Item::Broker)) {
    case 1:
      return {false, "registration", "broker_registered"};
    case 2:
      return {false, "registration", "broker_approval_pending"};
    case 0:
    case 3:
      break;
    default:
      return {false, "registration", "broker_registration_unknown"};
  }
  // Taking the lock is itself the test that no broker holds it. `instance` keeps it during the
  // process listing and releases it on return.
  auto instance = services.vault_lock(vault::kInstanceLock);
  if (!instance) return {false, "instance_lock", instance.error()};
  const auto broker = services.bundled_program("virelant-background-broker");
  if (!broker) return {false, "broker_process", broker.error()};
  const auto brokers = services.processes(*broker);
  // A failed listing is kept apart from an empty one, since an empty list alone shows that no
  // broker runs.
  if (!brokers) return {false, "broker_process", "broker_identity_unavailable"};
  if (!brokers->empty()) return {false, "broker_process", "broker_process_present"};
  return {true, "broker_process", "broker_absent"};
}

std::string ownership_failure(std::string_view reason) {
  // These reasons mean a broker is known to be there. Other strings, lock codes included, get the
  // "cannot confirm" text.
  if (reason == "broker_registered" || reason == "broker_approval_pending" ||
      reason == "broker_process_present") {
    return "Background Startup is managing remote access. Turn it off in Access before starting the server "
           "here. "
           "If Turn Off fails, open Login Items and contact support.";
  }
  return "Virelant cannot confirm that background access has stopped. Refresh status in Access before "
         "starting "
         "the server. If this continues, open Login Items and contact support.";
}

std::expected<vault::HeldLock, std::string> foreground_allowed(const Services& services) {
  auto journal = services.vault_lock(vault::kJournalLock);
  if (!journal) return std::unexpected(ownership_failure(journal.error()));
  const OwnershipDecision decision = decision_locked(services);
  if (!decision.foreground_allowed) return std::unexpected(ownership_failure(decision.reason));
  return std::move(*journal);
}

namespace background_agent {

std::expected<vault::HeldLock, std::string> require_foreground_launch_allowed(const Services& services) {
  auto journal = foreground_allowed(services);
  if (!journal) return std::unexpected(journal.error());
  // Read while `journal` is still held. The refusals below drop it, which releases the lock, and a
  // status of 5 passes both tests and reaches the last one.
  const std::uint32_t legacy = normalized_status(*services.login_items, Item::LegacyAgent);
  if (is_absent(legacy)) return journal;
  if (is_registered(legacy)) {
    return std::unexpected(std::string(
        "Background Startup is still registered with macOS. Refresh to attach to its Agent, or Turn Off "
        "Background Startup before starting a foreground Agent."));
  }
  return std::unexpected(std::string(
      "Background registration status is unavailable. Refresh status before starting another Agent."));
}

}  // namespace background_agent
}  // namespace virelant::supervision
