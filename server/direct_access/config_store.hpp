#pragma once
// The agent's single authority on Direct Access: the verified endpoint and
// whether it is active, the candidate being verified, the generation of
// entrance-bound state, and the claim list. The record lives in
// direct-access-config.json; every change is written under the lock before
// memory follows.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "server/core/stop_reason.hpp"
#include "server/direct_access/endpoint.hpp"
#include "server/direct_access/entrance.hpp"
#include "server/direct_access/pending_connection.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::direct_access {

struct VerifiedDirectAccessConfig {
  std::optional<std::uint64_t> entrance_provisioned_at;
  std::string probe_id;
  DirectAccessEndpoint endpoint;
  std::uint64_t verified_at = 0;
  boost::asio::ip::address selected_address;

  bool operator==(const VerifiedDirectAccessConfig&) const = default;
};

struct StagedCandidate {
  std::string probe_id;
  DirectAccessEndpoint endpoint;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// The validity rule of a stored reboot intent (kept as its JSON).
bool reboot_intent_valid(const nlohmann::json& intent);

struct PersistedDirectAccessConfig {
  std::uint32_t schema_version = 2;
  nlohmann::json endpoint;  // PersistedEndpoint
  std::uint64_t verified_at = 0;
  std::string selected_address;
  std::string probe_id;
  std::optional<std::uint64_t> entrance_provisioned_at;
  bool active = false;
  std::optional<nlohmann::json> reboot_intent;
  std::optional<StopReason> stop_reason;

  static PersistedDirectAccessConfig from_verified(const VerifiedDirectAccessConfig& verified, bool active);
  std::string to_text() const;
};

struct ConfigError {
  enum class Kind { SwitchedOff, AlreadyActive, ValidatorRequired, Io, Encoding };
  Kind kind;
  std::string text;
};

// The endpoint in the record's form, and back.
nlohmann::ordered_json persisted_endpoint(const DirectAccessEndpoint& endpoint);
std::optional<DirectAccessEndpoint> endpoint_from_persisted(const nlohmann::json& value);

class DirectAccessConfigState {
 public:
  static constexpr std::uint64_t kStagedLifetimeSecs = 60;

  struct Inner {
    std::optional<VerifiedDirectAccessConfig> verified;
    bool active = false;
    std::optional<StopReason> stop_reason;
    std::optional<StagedCandidate> staged;
    PendingConnections pending;
    std::optional<nlohmann::json> reboot_intent;
    base::Uuid generation;
  };

  // Restores the record (missing, unreadable or malformed: unconfigured).
  DirectAccessConfigState(bool enabled, std::filesystem::path store_path,
                          std::shared_ptr<DirectAccessState> access);

  bool enabled() const { return enabled_; }
  bool reboot_continuation_enabled() const { return false; }
  const std::filesystem::path& store_path() const { return path_; }
  const std::shared_ptr<DirectAccessState>& access() const { return access_; }

  // Runs `fn(inner)` under the configuration lock; the entrance store, the
  // authorizations and the validator store are taken inside it, never around it.
  template <class Fn>
  decltype(auto) with_lock(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(inner_);
  }

  std::optional<VerifiedDirectAccessConfig> verified_config() const;
  // Enabled, verified and active.
  bool live() const;

  static std::expected<void, ConfigError> persist_locked(const std::filesystem::path& path,
                                                         const PersistedDirectAccessConfig& record);

  // Reboot continuation is switched off: these only resolve an intent
  // restored from the file.
  bool prepare_reboot_continuation() const { return false; }
  std::expected<void, ConfigError> confirm_reboot_dispatch(std::string_view) const { return {}; }
  std::expected<void, ConfigError> cancel_reboot_continuation(std::string_view operation_id);
  // Keeps a restored intent's configuration inactive; no continuation.
  void reconcile_reboot_startup();

 private:
  bool enabled_;
  std::filesystem::path path_;
  std::shared_ptr<DirectAccessState> access_;
  mutable std::mutex mutex_;
  mutable Inner inner_;
};

}  // namespace virelant::direct_access
