/*
 * Moves the Direct Access configuration through its lifecycle: an endpoint is staged, stored as
 * verified but inactive, activated once a validator is enrolled, and deactivated again. The work
 * runs under the configuration lock, so the record on disk, the state in memory and the pending
 * claims change together. Storing and activating write the record before they touch memory, while
 * deactivation closes memory first. Changes that end an entrance's validity go through
 * revoke_entrance_bound_locked, whose new generation makes earlier claims and expectations stale.
 * The helpers that take an Inner expect the caller to hold the lock.
 */
#include "server/direct_access/config_operations.hpp"

#include "server/direct_access/store_file.hpp"
#include "server/direct_access/validator_challenges.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

using Inner = DirectAccessConfigState::Inner;

ConfigError io_error(std::string_view what) {
  return {ConfigError::Kind::Io, "config storage I/O failed: " + std::string(what)};
}

// The record as it stands in memory, with `active` and the stop reason given.
PersistedDirectAccessConfig record_of(const VerifiedDirectAccessConfig& verified, bool active,
                                      std::optional<StopReason> stop_reason) {
  auto record = PersistedDirectAccessConfig::from_verified(verified, active);
  record.stop_reason = stop_reason;
  return record;
}

// Rewrites the record without a restored reboot intent.
std::expected<void, ConfigError> drop_reboot_intent_locked(const DirectAccessConfigState& config,
                                                           Inner& inner) {
  if (!inner.reboot_intent) return {};
  if (inner.verified) {
    // Written before the intent is forgotten: on failure memory keeps it and the caller gives up
    // before revoking anything. Without a verified endpoint there is no record to rewrite, and
    // only memory is cleared.
    auto written = DirectAccessConfigState::persist_locked(
        config.store_path(), record_of(*inner.verified, inner.active, inner.stop_reason));
    if (!written) return written;
  }
  inner.reboot_intent.reset();
  return {};
}

// The claim `pending_id` that is pending, current, unexpired and bound to a
// live entrance authorization.
PendingConnection* eligible_claim(const DirectAccessConfigState& config, Inner& inner,
                                  std::string_view pending_id, PendingClock::time_point now) {
  for (auto& c : inner.pending.claims) {
    if (c.pending_id != pending_id) continue;
    // The expiry instant itself already counts as expired.
    if (c.status != PendingState::Pending || c.generation != inner.generation || now >= c.expires)
      return nullptr;
    if (!config.access()->authorizations.validate_binding(c.entrance_binding)) return nullptr;
    return &c;
  }
  return nullptr;
}

}  // namespace

base::ZeroizingString EntranceCredential::into_secure_link() && {
  std::string link;
  link.reserve(origin.size() + 3 + secret.size());
  link.append(origin).append("/c/").append(secret.view());
  secret.clear();
  return base::ZeroizingString(std::move(link));
}

// After a true result callers dereference config.access() and inner.verified without further
// checks, so both tests must stay part of it.
bool live_locked(const DirectAccessConfigState& config, const Inner& inner) {
  return config.enabled() && config.access() && config.access()->enabled() && inner.verified && inner.active;
}

void revoke_entrance_bound_locked(const DirectAccessConfigState& config, Inner& inner) {
  inner.pending.clear();
  // Besides outdating claims, the new value makes a lifecycle commit that expects the earlier
  // generation come back as Stale.
  inner.generation = base::new_uuid_v7();
  if (config.access()) config.access()->authorizations.clear();
  // Forgets the intent in memory only. The record on disk is the caller's business, through
  // persist_locked or drop_reboot_intent_locked.
  inner.reboot_intent.reset();
}

void stage_candidate(const DirectAccessConfigState& config, DirectAccessEndpoint endpoint,
                     std::string probe_id) {
  const auto now = unix_now_secs();
  // Tested before adding, because the unsigned sum would wrap to a small number and the candidate
  // would look long expired. Near the top of the range the expiry stays at UINT64_MAX instead.
  const auto expires = now > UINT64_MAX - DirectAccessConfigState::kStagedLifetimeSecs
                           ? UINT64_MAX
                           : now + DirectAccessConfigState::kStagedLifetimeSecs;
  config.with_lock([&](Inner& inner) {
    // One candidate is held at a time; staging another replaces it together with its probe id and
    // expiry.
    inner.staged = StagedCandidate{std::move(probe_id), std::move(endpoint), expires};
  });
}

void clear_staged(const DirectAccessConfigState& config) {
  config.with_lock([](Inner& inner) { inner.staged.reset(); });
}

std::expected<void, ConfigError> store_verified_inactive_initial(const DirectAccessConfigState& config,
                                                                 VerifiedDirectAccessConfig verified) {
  if (!config.enabled())
    return std::unexpected(
        ConfigError{ConfigError::Kind::SwitchedOff, "Direct Access capability gate is closed"});
  return config.with_lock([&](Inner& inner) -> std::expected<void, ConfigError> {
    // Only an active endpoint blocks the store. A verified but inactive one, such as after
    // deactivation, is simply replaced.
    if (inner.active && inner.verified)
      return std::unexpected(
          ConfigError{ConfigError::Kind::AlreadyActive, "an active Direct Access lifecycle already exists"});
    // If this write fails, the earlier endpoint, the claims and the staged candidate all remain as
    // they were.
    auto written = DirectAccessConfigState::persist_locked(config.store_path(),
                                                           record_of(verified, false, std::nullopt));
    if (!written) return written;
    revoke_entrance_bound_locked(config, inner);
    inner.verified = std::move(verified);
    inner.active = false;
    inner.stop_reason.reset();
    inner.staged.reset();
    return {};
  });
}

ActivationOutcome activate_verified_with_validator(const DirectAccessConfigState& config,
                                                   const ValidatorStore& validator) {
  using Kind = ActivationOutcome::Kind;
  if (!config.enabled()) return {Kind::NotConfigured, std::nullopt, {}};
  return config.with_lock([&](Inner& inner) -> ActivationOutcome {
    // The refusals come before provisioning, so a second activation can't replace the secret of
    // the running entrance, and a missing validator leaves no secret behind.
    if (inner.active) return {Kind::AlreadyActive, std::nullopt, {}};
    if (!inner.verified) return {Kind::NotConfigured, std::nullopt, {}};
    if (!validator.identity_snapshot()) return {Kind::ValidatorRequired, std::nullopt, {}};

    // Provisioned before the record is written as active, so an active record is not stored when
    // making the secret failed.
    auto secret = config.access()->entrance.provision();
    if (!secret) {
      // The store's own error text goes to the log; the caller gets only the general message.
      logging::log_warn("Direct Access entrance provisioning failed during activation: " +
                        secret.error().text);
      return {Kind::Failed, std::nullopt, io_error("entrance provisioning failed").text};
    }
    EntranceCredential credential{inner.verified->endpoint.canonical_origin(), std::move(*secret)};
    // The new time goes into a copy, so a failed write leaves the endpoint in memory untouched and
    // inactive.
    auto updated = *inner.verified;
    updated.entrance_provisioned_at = unix_now_secs();
    auto written =
        DirectAccessConfigState::persist_locked(config.store_path(), record_of(updated, true, std::nullopt));
    if (!written) return {Kind::Failed, std::nullopt, written.error().text};

    revoke_entrance_bound_locked(config, inner);
    inner.verified = std::move(updated);
    inner.active = true;
    inner.stop_reason.reset();
    inner.staged.reset();
    return {Kind::Activated, std::move(credential), {}};
  });
}

std::expected<void, ConfigError> deactivate_for(const DirectAccessConfigState& config, StopReason reason) {
  return config.with_lock([&](Inner& inner) -> std::expected<void, ConfigError> {
    // With nothing verified there is nothing to switch off: this counts as success and writes no
    // record.
    if (!inner.verified) return {};
    // Switched off before writing: a failed write still leaves Direct Access closed.
    revoke_entrance_bound_locked(config, inner);
    inner.active = false;
    inner.stop_reason = reason;
    auto written = DirectAccessConfigState::persist_locked(config.store_path(),
                                                           record_of(*inner.verified, false, reason));
    // An error here means that the record was not written. In memory Direct Access is already
    // inactive and its claims and authorizations are gone.
    if (!written) return written;
    logging::log_info("Direct Access deactivated");
    return {};
  });
}

std::expected<std::optional<base::ZeroizingString>, ConfigError> rotate_entrance(
    const DirectAccessConfigState& config) {
  using Result = std::expected<std::optional<base::ZeroizingString>, ConfigError>;
  return config.with_lock([&](Inner& inner) -> Result {
    // Not being live is no error: the result holds a value, which is an empty optional.
    if (!live_locked(config, inner)) return std::optional<base::ZeroizingString>{};
    auto origin = inner.verified->endpoint.canonical_origin();
    // Comes before the revocation, so if the record can't be rewritten, the present authorizations
    // and claims stay in force.
    if (auto dropped = drop_reboot_intent_locked(config, inner); !dropped)
      return std::unexpected(dropped.error());
    // Old cookies and claims go before the new secret is made. If provisioning then fails, they
    // stay revoked although the configuration remains active.
    revoke_entrance_bound_locked(config, inner);
    auto secret = config.access()->entrance.provision();
    if (!secret) return std::unexpected(io_error("entrance rotation failed"));
    EntranceCredential credential{std::move(origin), std::move(*secret)};
    return std::optional<base::ZeroizingString>(std::move(credential).into_secure_link());
  });
}

// Answers for an active endpoint, while initial_enrollment_origin answers for an inactive one; for
// any one state at most one of them gives an origin. Neither asks whether config.access() is
// enabled, so this is a weaker test than live_locked.
std::optional<std::string> active_enrollment_origin(const DirectAccessConfigState& config) {
  return config.with_lock([&](const Inner& inner) -> std::optional<std::string> {
    if (!config.enabled() || !inner.verified || !inner.active) return std::nullopt;
    return inner.verified->endpoint.canonical_origin();
  });
}

std::optional<std::string> initial_enrollment_origin(const DirectAccessConfigState& config) {
  return config.with_lock([&](const Inner& inner) -> std::optional<std::string> {
    if (!config.enabled() || !inner.verified || inner.active) return std::nullopt;
    return inner.verified->endpoint.canonical_origin();
  });
}

std::string da_generation_string(const DirectAccessConfigState& config) {
  return config.with_lock([](const Inner& inner) { return inner.generation.to_string(); });
}

std::optional<std::vector<ValidatorPendingSummary>> validator_pending_list(
    const DirectAccessConfigState& config) {
  return config.with_lock([&](const Inner& inner) -> std::optional<std::vector<ValidatorPendingSummary>> {
    // None means not live; an empty list means live with nothing to decide.
    if (!live_locked(config, inner)) return std::nullopt;
    return inner.pending.validator_list(inner.generation, PendingClock::now(),
                                        config.access()->authorizations);
  });
}

DecisionCode validator_apply_decision(const DirectAccessConfigState& config, std::string_view pending_id,
                                      bool approve) {
  return config.with_lock([&](Inner& inner) {
    if (!live_locked(config, inner)) return DecisionCode::NotLive;
    const auto now = PendingClock::now();
    for (auto& c : inner.pending.claims) {
      if (c.pending_id != pending_id) continue;
      // Tested before expiry, so a repeated decision reports AlreadyDecided even when the claim
      // has since run out. A claim that is outdated, expired or no longer bound looks the same to
      // the caller as an unknown id.
      if (c.status != PendingState::Pending) return DecisionCode::AlreadyDecided;
      if (c.generation != inner.generation || now >= c.expires) return DecisionCode::NotFound;
      if (!config.access()->authorizations.validate_binding(c.entrance_binding))
        return DecisionCode::NotFound;
      c.status = approve ? PendingState::Allowed : PendingState::Denied;
      c.decided = now;
      return approve ? DecisionCode::Approved : DecisionCode::Denied;
    }
    return DecisionCode::NotFound;
  });
}

std::optional<std::array<std::uint8_t, 16>> validator_decision_context(const DirectAccessConfigState& config,
                                                                       std::string_view pending_id) {
  return config.with_lock([&](Inner& inner) -> std::optional<std::array<std::uint8_t, 16>> {
    if (!live_locked(config, inner)) return std::nullopt;
    if (!eligible_claim(config, inner, pending_id, PendingClock::now())) return std::nullopt;
    // eligible_claim has just matched the claim's generation against this one, so the bytes hold
    // for the claim as well.
    return inner.generation.bytes;
  });
}

LifecycleCommitOutcome commit_validator_lifecycle_with_generation(
    const DirectAccessConfigState& config, ValidatorStore& validator, TrustedValidatorState& authority,
    std::string_view expected_validator_id, std::string_view expected_fingerprint, bool replace,
    const LifecycleCandidate& candidate, const std::optional<std::string>& expected_generation) {
  using Kind = LifecycleCommitOutcome::Kind;
  return config.with_lock([&](Inner& inner) -> LifecycleCommitOutcome {
    if (!live_locked(config, inner)) return {Kind::LifecycleInactive, {}, {}};
    // Without an expected generation this check is skipped, and only the validator's id and
    // fingerprint guard against a stale request.
    if (expected_generation && *expected_generation != inner.generation.to_string())
      return {Kind::Stale, {}, {}};
    const auto current = validator.identity_snapshot();
    if (!current || current->first != expected_validator_id || current->second != expected_fingerprint)
      return {Kind::Stale, {}, {}};
    // Done before the validator store is touched: if the record can't be rewritten, the present
    // validator stays enrolled.
    if (auto dropped = drop_reboot_intent_locked(config, inner); !dropped)
      return {Kind::PersistFailed, {}, dropped.error().text};
    if (replace) {
      if (auto r = validator.replace(candidate.key, candidate.display_label); !r)
        return {Kind::PersistFailed, {}, r.error().text};
    } else if (auto r = validator.remove(); !r) {
      return {Kind::PersistFailed, {}, r.error().text};
    }
    // Follows the change in the validator store, so a failed replacement or removal leaves claims
    // and authorizations alone.
    revoke_entrance_bound_locked(config, inner);
    authority.clear_runtime_authority();
    if (!replace) return {Kind::Deleted, {}, {}};
    auto id = validator.validator_id();
    // By now the replacement is stored and the old claims are revoked, so PersistFailed from here
    // does not mean that the former validator is still in place.
    if (!id) return {Kind::PersistFailed, {}, "replacement committed but successor unreadable"};
    return {Kind::Replaced, std::move(*id), {}};
  });
}

}  // namespace virelant::direct_access
