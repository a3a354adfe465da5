#pragma once
// The operations on the Direct Access configuration that the desktop bridge,
// the credential socket and the validator call: staging and storing a
// verified endpoint, activation, deactivation, entrance rotation, the
// validator's decisions on pending connections and the commit of a
// validator replacement or removal. Each holds the configuration lock for
// its whole run; the entrance store, the authorizations and the validator
// store are taken one at a time inside it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/direct_access/config_store.hpp"
#include "server/direct_access/validator_store.hpp"
#include "shared/base/secret.hpp"

namespace virelant::direct_access {

class TrustedValidatorState;

// The endpoint's origin and a fresh entrance secret, shown to the owner once.
struct EntranceCredential {
  std::string origin;
  base::ZeroizingString secret;
  // origin + "/c/" + secret; the secret is wiped.
  base::ZeroizingString into_secure_link() &&;
};

struct ActivationOutcome {
  enum class Kind { Activated, AlreadyActive, NotConfigured, ValidatorRequired, Failed };
  Kind kind = Kind::NotConfigured;
  std::optional<EntranceCredential> credential;  // Activated
  std::string error;                             // Failed
};

struct LifecycleCommitOutcome {
  enum class Kind { Replaced, Deleted, Stale, LifecycleInactive, PersistFailed };
  Kind kind = Kind::Stale;
  std::string validator_id;  // Replaced
  std::string error;         // PersistFailed
};

// The validator's decision on a pending connection.
enum class DecisionCode : int { Approved = 0, Denied = 1, AlreadyDecided = 2, NotFound = 3, NotLive = 4 };

struct LifecycleCandidate {
  Ed25519PublicKey key{};
  std::optional<std::string> display_label;
};

// Live: switched on, Direct Access enabled, verified and active.
bool live_locked(const DirectAccessConfigState& config, const DirectAccessConfigState::Inner& inner);
// Drops the pending connections, starts a new generation, clears the
// entrance authorizations and forgets a restored reboot intent.
void revoke_entrance_bound_locked(const DirectAccessConfigState& config,
                                  DirectAccessConfigState::Inner& inner);

void stage_candidate(const DirectAccessConfigState& config, DirectAccessEndpoint endpoint,
                     std::string probe_id);
void clear_staged(const DirectAccessConfigState& config);
std::expected<void, ConfigError> store_verified_inactive_initial(const DirectAccessConfigState& config,
                                                                 VerifiedDirectAccessConfig verified);

ActivationOutcome activate_verified_with_validator(const DirectAccessConfigState& config,
                                                   const ValidatorStore& validator);
std::expected<void, ConfigError> deactivate_for(const DirectAccessConfigState& config, StopReason reason);
// The new entrance link; none when not live.
std::expected<std::optional<base::ZeroizingString>, ConfigError> rotate_entrance(
    const DirectAccessConfigState& config);

std::optional<std::string> active_enrollment_origin(const DirectAccessConfigState& config);
std::optional<std::string> initial_enrollment_origin(const DirectAccessConfigState& config);
std::string da_generation_string(const DirectAccessConfigState& config);

std::optional<std::vector<ValidatorPendingSummary>> validator_pending_list(
    const DirectAccessConfigState& config);
DecisionCode validator_apply_decision(const DirectAccessConfigState& config, std::string_view pending_id,
                                      bool approve);
std::optional<std::array<std::uint8_t, 16>> validator_decision_context(const DirectAccessConfigState& config,
                                                                       std::string_view pending_id);

LifecycleCommitOutcome commit_validator_lifecycle_with_generation(
    const DirectAccessConfigState& config, ValidatorStore& validator, TrustedValidatorState& authority,
    std::string_view expected_validator_id, std::string_view expected_fingerprint, bool replace,
    const LifecycleCandidate& candidate, const std::optional<std::string>& expected_generation);

}  // namespace virelant::direct_access
