/*
 * Keeps a list of reconnect operations in memory behind one mutex and rewrites the whole JSON file
 * when a record is added or taken out. Both shorter creation calls end in create_scoped_at, which
 * checks its arguments, draws a random ticket, prunes the list, then appends and persists under
 * the lock. The ticket text goes back to the caller, while the list and the file hold just its
 * digest. Lookups read the list alone. When a write fails, the new record is taken out again, or
 * the removed ones are put back, and the error is returned.
 */
#include "server/device/reconnect_store.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/base/secret.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/uuid.hpp"
#include "shared/store/atomic_write.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::device::reboot_reconnect {
namespace {

using device::reboot_continuation::DirectAccessBinding;

// Fixed forever once tickets exist: 35 ASCII characters.
constexpr std::string_view kTicketPurpose = "virelant-reboot-reconnect-ticket-v1";
// The tag is hashed into each digest, so changing it would stop stored ticket_hash values from
// matching their tickets. The assertion catches a change of length, but not an edit that keeps 35
// characters.
static_assert(kTicketPurpose.size() == 35);

// A clock set before 1970 gives a negative count, which the cast would turn into a huge time that
// makes records look expired; such a clock reads as 0 instead.
std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Without the clamp, UINT64_MAX - 100 plus 900 would wrap to 799, an expiry long past; here it
// gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

// The expiry second itself is already too late: a record expiring at 1900 is live at 1899 and dead
// at 1900. contains_direct_access_intent_at uses the same bound.
bool live(const PersistedReconnectOperation& op, std::uint64_t now) {
  return !op.used && op.expires_at > now;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file.
nlohmann::ordered_json operation_json(const PersistedReconnectOperation& op) {
  nlohmann::ordered_json j;
  j["operation_id"] = op.operation_id;
  j["target_id"] = op.target_id;
  j["pre_reboot_agent_instance_id"] = op.pre_reboot_agent_instance_id;
  j["ticket_hash"] = op.ticket_hash;
  j["issued_at"] = op.issued_at;
  j["expires_at"] = op.expires_at;
  j["used"] = op.used;
  // Left out entirely, not written as null, when the record has no binding.
  if (op.direct_access) j["direct_access"] = device::reboot_continuation::to_json(*op.direct_access);
  return j;
}

}  // namespace

std::string ticket_digest(std::span<const std::uint8_t> ticket) {
  return base::secret_digest(kTicketPurpose, ticket);
}

std::string store_to_pretty_json(const PersistedStore& store) {
  // Started as an explicit array so that an empty list is written as [] and not as null.
  nlohmann::ordered_json operations = nlohmann::ordered_json::array();
  for (const auto& op : store.operations) operations.push_back(operation_json(op));
  nlohmann::ordered_json j;
  j["version"] = store.version;
  j["operations"] = std::move(operations);
  return j.dump(2);
}

std::filesystem::path reconnect_store_path(const std::filesystem::path& config_dir) {
  if (auto set = base::read_path(base::setting::reboot_reconnect_store)) return *set;
  return config_dir / "reboot-reconnect.json";
}

std::expected<IssuedTicket, identity::StoreError> ReconnectStore::create(std::string_view operation_id,
                                                                         std::string_view target_id,
                                                                         std::string_view agent_instance_id) {
  // Without a binding the record can't match in contains_direct_access_intent_at.
  return create_scoped_at(operation_id, target_id, agent_instance_id, now_secs(), std::nullopt);
}

std::expected<IssuedTicket, identity::StoreError> ReconnectStore::create_direct_access(
    std::string_view operation_id, const DirectAccessBinding& binding) {
  // Tested before the switch, so even a switched-off store answers it.
  if (!DirectAccessBinding::valid(binding))
    return std::unexpected(identity::StoreError::invalid(std::string(kInvalidBinding)));
  // Both identities are derived from the binding, so on this path the record's own fields agree
  // with the binding stored beside them.
  const std::string target = binding.target_id.to_string();
  const std::string instance = binding.pre_reboot_agent_instance_id.to_string();
  return create_scoped_at(operation_id, target, instance, now_secs(), binding);
}

// Takes the time as an argument, so expiry can be worked out for any chosen second. The switch is
// checked before the identities, and a refusal from either leaves the list and file as they were.
std::expected<IssuedTicket, identity::StoreError> ReconnectStore::create_scoped_at(
    std::string_view operation_id, std::string_view target_id, std::string_view agent_instance_id,
    std::uint64_t now, std::optional<DirectAccessBinding> binding) {
  if (!enabled_) return std::unexpected(identity::StoreError::invalid(std::string(kDeferredReason)));
  // Parsing is just a check: the record stores the text as passed, so a UUID given without hyphens
  // stays without them.
  if (!device::reboot_continuation::valid_operation_id(operation_id) || !base::parse_uuid(target_id) ||
      !base::parse_uuid(agent_instance_id)) {
    return std::unexpected(identity::StoreError::invalid(std::string(kMalformedOperation)));
  }
  // The ticket, its digest and the record are prepared before the lock is taken, which keeps the
  // locked part to the list and the file.
  base::SecretBytes ticket = base::random_secret();
  IssuedTicket issued{base::secret_text(ticket), saturating_add(now, kTicketLifetimeSecs)};
  PersistedReconnectOperation op{std::string(operation_id),
                                 std::string(target_id),
                                 std::string(agent_instance_id),
                                 ticket_digest(ticket.span()),
                                 now,
                                 issued.expires_at,
                                 false,
                                 std::move(binding)};

  std::lock_guard lock(mutex_);
  auto& ops = state_.operations;
  // Pruning has to come before the limit test. With 128 live records, creating one of their
  // identifiers again leaves 127 and fits, while a new identifier is refused. It also keeps
  // identifiers unique in the list.
  std::erase_if(ops, [&](const PersistedReconnectOperation& o) {
    return !live(o, now) || o.operation_id == operation_id;
  });
  if (ops.size() >= kMaxOperations)
    return std::unexpected(identity::StoreError::invalid(std::string(kTooManyOperations)));
  ops.push_back(std::move(op));
  // The ticket is returned only after its digest has been written. On failure, erasing by
  // identifier hits just the new record, since pruning took out any older one with that name.
  if (auto written = persist_locked(path_, state_); !written) {
    std::erase_if(ops, [&](const PersistedReconnectOperation& o) { return o.operation_id == operation_id; });
    return std::unexpected(written.error());
  }
  return issued;
}

// Gives true once a record is gone from list and file, false when switched off or nothing matched,
// and an error when the write failed.
std::expected<bool, identity::StoreError> ReconnectStore::remove(std::string_view operation_id) {
  if (!enabled_) return false;
  std::lock_guard lock(mutex_);
  auto& ops = state_.operations;
  std::vector<PersistedReconnectOperation> removed;
  std::vector<PersistedReconnectOperation> kept;
  // This moves every record out of the list, so the list must be refilled from kept even when
  // nothing matched; returning earlier would leave emptied records behind.
  for (auto& op : ops) (op.operation_id == operation_id ? removed : kept).push_back(std::move(op));
  ops = std::move(kept);
  if (removed.empty()) return false;
  if (auto written = persist_locked(path_, state_); !written) {
    // Restored records go to the back, so their position may change; lookups don't depend on it.
    for (auto& op : removed) ops.push_back(std::move(op));
    return std::unexpected(written.error());
  }
  return true;
}

bool ReconnectStore::contains_direct_access_intent(const device::reboot_continuation::RebootIntent& intent) {
  if (!enabled_) return false;
  return contains_direct_access_intent_at(intent, now_secs());
}

// The identifier, the binding and both times must equal the stored ones, so an intent from an
// earlier creation under the same identifier fails if its times differ. The window includes
// issued_at and excludes expires_at: 1000 to 1900 accepts 1000 through 1899.
bool ReconnectStore::contains_direct_access_intent_at(const device::reboot_continuation::RebootIntent& intent,
                                                      std::uint64_t now) {
  if (!enabled_) return false;
  std::lock_guard lock(mutex_);
  return std::any_of(
      state_.operations.begin(), state_.operations.end(), [&](const PersistedReconnectOperation& op) {
        // The test for a present binding must stay ahead of the comparison that dereferences it.
        return !op.used && op.operation_id == intent.operation_id && op.direct_access &&
               *op.direct_access == intent.binding && op.issued_at == intent.issued_at &&
               op.expires_at == intent.expires_at && now >= op.issued_at && now < op.expires_at;
      });
}

// Returns a copy made under the lock, so the caller can read it while other threads change the
// store.
PersistedStore ReconnectStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::expected<void, identity::StoreError> ReconnectStore::persist_locked(const std::filesystem::path& path,
                                                                         const PersistedStore& state) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = store::create_private_folder(path.parent_path()); !made)
      return std::unexpected(identity::StoreError::io(made.error()));
  }
  std::string bytes;
  // Dumping throws on text that isn't valid UTF-8. The JSON is built in full before the file is
  // replaced, so that failure leaves the existing file alone and becomes an encoding error.
  try {
    bytes = store_to_pretty_json(state);
  } catch (const std::exception& e) {
    return std::unexpected(identity::StoreError::encoding(e.what()));
  }
  if (auto written = store::atomic_replace(path, bytes); !written)
    return std::unexpected(identity::StoreError::io(written.error()));
  return {};
}

}  // namespace virelant::device::reboot_reconnect
