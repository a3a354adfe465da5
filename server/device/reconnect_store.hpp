#pragma once
// Reconnect operations of remote restarts: one-time tickets (only their
// digest is kept) persisted in reboot-reconnect.json. The agent builds the
// store switched off: it then refuses every creation, finds nothing, removes
// nothing and never reads or writes its file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/device/reboot_continuation.hpp"
#include "shared/identity/store_error.hpp"

namespace virelant::device::reboot_reconnect {

struct PersistedReconnectOperation {
  std::string operation_id;
  std::string target_id;
  std::string pre_reboot_agent_instance_id;
  std::string ticket_hash;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  bool used = false;
  std::optional<device::reboot_continuation::DirectAccessBinding> direct_access;
};

struct PersistedStore {
  std::uint8_t version = 2;
  std::vector<PersistedReconnectOperation> operations;
};

struct IssuedTicket {
  std::string ticket;  // handed out once, never stored
  std::uint64_t expires_at = 0;
};

inline constexpr std::size_t kMaxOperations = 128;
inline constexpr std::uint64_t kTicketLifetimeSecs = 900;
inline constexpr std::string_view kDeferredReason = "F08 is deferred in this release";
inline constexpr std::string_view kMalformedOperation = "operation identity is malformed";
inline constexpr std::string_view kTooManyOperations = "too many operations";
inline constexpr std::string_view kInvalidBinding = "invalid Direct Access binding";

// base64url-nopad(SHA-256(purpose tag || 0x00 || ticket bytes)).
std::string ticket_digest(std::span<const std::uint8_t> ticket);

// Pretty JSON, two spaces, keys in record order, no final line feed.
std::string store_to_pretty_json(const PersistedStore& store);

// VIRELANT_REBOOT_RECONNECT_STORE when set (even empty), else
// "reboot-reconnect.json" in `config_dir`.
std::filesystem::path reconnect_store_path(const std::filesystem::path& config_dir);

class ReconnectStore {
 public:
  ReconnectStore(std::filesystem::path path, bool enabled) : path_(std::move(path)), enabled_(enabled) {}

  std::expected<IssuedTicket, identity::StoreError> create(std::string_view operation_id,
                                                           std::string_view target_id,
                                                           std::string_view agent_instance_id);
  std::expected<IssuedTicket, identity::StoreError> create_direct_access(
      std::string_view operation_id, const device::reboot_continuation::DirectAccessBinding& binding);
  std::expected<IssuedTicket, identity::StoreError> create_scoped_at(
      std::string_view operation_id, std::string_view target_id, std::string_view agent_instance_id,
      std::uint64_t now, std::optional<device::reboot_continuation::DirectAccessBinding> binding);
  std::expected<bool, identity::StoreError> remove(std::string_view operation_id);
  bool contains_direct_access_intent(const device::reboot_continuation::RebootIntent& intent);
  bool contains_direct_access_intent_at(const device::reboot_continuation::RebootIntent& intent,
                                        std::uint64_t now);

  bool enabled() const { return enabled_; }
  const std::filesystem::path& path() const { return path_; }
  PersistedStore snapshot() const;

  // Writes the file; the caller holds the lock.
  static std::expected<void, identity::StoreError> persist_locked(const std::filesystem::path& path,
                                                                  const PersistedStore& state);

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  PersistedStore state_;
  bool enabled_;
};

}  // namespace virelant::device::reboot_reconnect
