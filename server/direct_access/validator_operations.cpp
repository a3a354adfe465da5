/*
 * Runs the validator changes that touch several services at once and keeps those services in step
 * when one of them refuses. A replacement first binds a fresh ceremony to an approved request and
 * later commits it under a permit from begin_commit; every return after a granted permit follows
 * mark_committed or mark_failed. Cancelling a replacement settles the request in the lifecycle
 * store first and ends its ceremony second. The functions keep no state of their own and work on
 * the DirectAccessServices passed in.
 */
#include "server/direct_access/validator_operations.hpp"

#include "server/direct_access/config_operations.hpp"

namespace virelant::direct_access {
namespace {

using Inner = DirectAccessConfigState::Inner;

// Without an id there is no ceremony to end, so callers can pass the store's optional result
// straight on.
void cancel_ceremony(DirectAccessServices& services, const std::optional<std::string>& enrollment_id) {
  if (enrollment_id) services.enrollment->cancel(*enrollment_id);
}

// Cleans up a replacement request and cancels the enrollment it detached;
// the lifecycle store's refusal otherwise.
std::optional<LifecycleApprovalError> cleanup_replacement(DirectAccessServices& services,
                                                          std::string_view request_id) {
  auto cleaned = services.lifecycle->cleanup_replacement_by_lifecycle(request_id);
  if (!cleaned) return cleaned.error();
  // Reached after the store has accepted the cleanup; a refusal returns above and leaves the
  // ceremony running.
  cancel_ceremony(services, cleaned->enrollment_id);
  return std::nullopt;
}

}  // namespace

std::optional<StartedEnrollment> start_validator_enrollment(DirectAccessServices& services) {
  const auto origin = initial_enrollment_origin(*services.config);
  if (!origin) return std::nullopt;
  // An enrolled identity ends a first enrollment here; changing it takes an approved replacement
  // or the direct lifecycle route.
  if (services.validator->identity_snapshot()) return std::nullopt;
  return services.enrollment->start(*origin);
}

std::optional<StartedEnrollment> start_replacement_enrollment(DirectAccessServices& services,
                                                              std::string_view target_id,
                                                              std::string_view request_id) {
  // Runs ahead of the checks, so an expired ceremony is cancelled even when this start is then
  // refused.
  cancel_ceremony(services, services.lifecycle->take_expired_bound_enrollment());
  const auto origin = active_enrollment_origin(*services.config);
  if (!origin) return std::nullopt;
  const auto enrolled = services.validator->identity_snapshot();
  if (!enrolled) return std::nullopt;
  const auto bindings = services.lifecycle->get_approval_bindings(request_id);
  if (!bindings || bindings->action != LifecycleAction::Replace) return std::nullopt;
  // The request must still fit the present state: same target, same configuration generation, and
  // the approving validator still enrolled with the same id and fingerprint. An approval given
  // under one generation is refused once da_generation_string returns another.
  if (bindings->target_id != target_id || bindings->generation != da_generation_string(*services.config) ||
      enrolled->first != bindings->approving_validator_id ||
      enrolled->second != bindings->approving_fingerprint)
    return std::nullopt;
  auto started = services.enrollment->start(*origin);
  if (!started) return std::nullopt;
  // Binding has to follow the start, since the enrollment id does not exist earlier. When the
  // store refuses it, the new ceremony is cancelled, or it would go on with no request pointing to
  // it.
  if (!services.lifecycle->bind_enrollment(request_id, started->enrollment_id)) {
    services.enrollment->cancel(started->enrollment_id);
    return std::nullopt;
  }
  return started;
}

// Works inside with_ceremony and, nested in that, the configuration's with_lock.
// commit_replacement_enrollment also reaches the configuration from within with_ceremony, so keep
// this nesting in new code.
std::optional<EnrollmentStatus> confirm_validator_enrollment(DirectAccessServices& services,
                                                             std::string_view enrollment_id) {
  return services.enrollment->with_ceremony(
      [&](std::optional<Ceremony>& slot, EnrollmentClock::time_point now) -> std::optional<EnrollmentStatus> {
        if (!slot || slot->enrollment_id != enrollment_id || slot->completed || !slot->candidate)
          return std::nullopt;
        const auto& config = *services.config;
        return config.with_lock([&](Inner& inner) -> std::optional<EnrollmentStatus> {
          // enabled() is called while with_lock is in effect, here and in lifecycle_start_context,
          // so it must stay callable from there.
          if (!config.enabled() || inner.active || !inner.verified) return std::nullopt;
          // enroll refuses a second identity and an invalid key, and leaves
          // the store unchanged when the write fails.
          auto identity =
              services.validator->enroll(slot->candidate->public_key, slot->candidate->display_label);
          if (!identity) return std::nullopt;
          // Comes after a successful enroll, so a failed one leaves the slot as it was. The
          // snapshot is taken last and therefore shows the completed ceremony.
          ValidatorEnrollmentState::complete(*slot, identity->validator_id, now);
          return snapshot(*slot, now);
        });
      });
}

// Takes an approved request from permit to final mark in one call. NoApprovedRequest stands for
// NotFound from begin_commit; all other failures, in the ceremony or in the commit, come back as
// NotConfirmed.
std::expected<std::string, ReplacementCommitRefusal> commit_replacement_enrollment(
    DirectAccessServices& services, std::string_view target_id, std::string_view request_id,
    std::string_view enrollment_id) {
  auto& lifecycle = *services.lifecycle;
  auto permit = lifecycle.begin_commit(request_id, LifecycleAction::Replace, enrollment_id);
  if (!permit) {
    return std::unexpected(permit.error() == LifecycleApprovalError::NotFound
                               ? ReplacementCommitRefusal::NoApprovedRequest
                               : ReplacementCommitRefusal::NotConfirmed);
  }
  // begin_commit is not given the target, so a wrong target is caught here. The approving id and
  // fingerprint are tested as well because the callback below dereferences both without asking.
  if (permit->target_id != target_id || permit->request_id != request_id ||
      permit->action != LifecycleAction::Replace || !permit->enrollment_id ||
      *permit->enrollment_id != enrollment_id || !permit->approving_validator_id ||
      !permit->approving_fingerprint) {
    lifecycle.mark_failed(request_id);
    return std::unexpected(ReplacementCommitRefusal::NotConfirmed);
  }
  auto committed = services.enrollment->with_ceremony(
      [&](std::optional<Ceremony>& slot, EnrollmentClock::time_point now) -> std::optional<std::string> {
        // A nullopt from this check also leads to mark_failed below, so a commit tried without a
        // submitted candidate closes the request instead of leaving its permit open.
        if (!slot || slot->enrollment_id != enrollment_id || slot->completed || !slot->candidate)
          return std::nullopt;
        LifecycleCandidate candidate{slot->candidate->public_key, slot->candidate->display_label};
        // The approving identity and the generation come from the permit and not from the current
        // state, which ties the change to what was approved.
        auto outcome = commit_validator_lifecycle_with_generation(
            *services.config, *services.validator, *services.validator_authority,
            *permit->approving_validator_id, *permit->approving_fingerprint, true, candidate,
            permit->generation);
        if (outcome.kind != LifecycleCommitOutcome::Kind::Replaced) return std::nullopt;
        ValidatorEnrollmentState::complete(*slot, outcome.validator_id, now);
        return outcome.validator_id;
      });
  if (!committed) {
    lifecycle.mark_failed(request_id);
    return std::unexpected(ReplacementCommitRefusal::NotConfirmed);
  }
  // Marked after with_ceremony has returned, so the lifecycle store is not entered from inside the
  // ceremony callback.
  lifecycle.mark_committed(request_id);
  return std::move(*committed);
}

// Supplies what a new lifecycle request is tied to. It gives nullopt unless the configuration is
// enabled, active and verified and a validator is enrolled.
std::optional<LifecycleStartContext> lifecycle_start_context(DirectAccessServices& services,
                                                             std::string_view target_id) {
  const auto& config = *services.config;
  const bool ready = config.with_lock(
      [&](const Inner& inner) { return config.enabled() && inner.active && inner.verified.has_value(); });
  if (!ready || !services.validator->identity_snapshot()) return std::nullopt;
  return LifecycleStartContext{std::string(target_id), da_generation_string(config)};
}

void cleanup_expired_lifecycle_enrollment(DirectAccessServices& services) {
  cancel_ceremony(services, services.lifecycle->take_expired_bound_enrollment());
}

// A delete has no ceremony, so cancel_request is enough; a replacement goes through
// cleanup_replacement, which ends the ceremony too. On both paths Conflict becomes
// CommitInProgress and other refusals become Unavailable.
LifecycleCancelResult cancel_lifecycle_and_cleanup(DirectAccessServices& services,
                                                   std::string_view request_id) {
  auto& lifecycle = *services.lifecycle;
  const auto snapshot = lifecycle.binding_snapshot(request_id);
  if (!snapshot || snapshot->status == LifecycleRequestStatus::Committed)
    return LifecycleCancelResult::Unavailable;
  if (snapshot->action == LifecycleAction::Delete) {
    auto cancelled = lifecycle.cancel_request(request_id);
    if (cancelled) return LifecycleCancelResult::Cancelled;
    return cancelled.error() == LifecycleApprovalError::Conflict ? LifecycleCancelResult::CommitInProgress
                                                                 : LifecycleCancelResult::Unavailable;
  }
  const auto refused = cleanup_replacement(services, request_id);
  if (!refused) return LifecycleCancelResult::Cancelled;
  return *refused == LifecycleApprovalError::Conflict ? LifecycleCancelResult::CommitInProgress
                                                      : LifecycleCancelResult::Unavailable;
}

ReplacementCancelResult cancel_validator_replacement(DirectAccessServices& services,
                                                     std::string_view request_id,
                                                     std::optional<std::string_view> enrollment_id) {
  auto& lifecycle = *services.lifecycle;
  if (enrollment_id) {
    const auto snapshot = lifecycle.binding_snapshot(request_id);
    if (!snapshot) return ReplacementCancelResult::Failed;
    // Compared before the cleanup, so a caller holding an outdated enrollment id changes neither
    // the request nor its ceremony. Without an id the comparison is skipped and the store alone
    // decides.
    if (snapshot->enrollment_id != *enrollment_id) return ReplacementCancelResult::Mismatch;
  }
  const auto refused = cleanup_replacement(services, request_id);
  if (!refused) return ReplacementCancelResult::Cancelled;
  return *refused == LifecycleApprovalError::Conflict ? ReplacementCancelResult::CommitInProgress
                                                      : ReplacementCancelResult::Failed;
}

LifecycleCommitOutcome commit_approved_removal(DirectAccessServices& services, std::string_view request_id) {
  auto& lifecycle = *services.lifecycle;
  auto permit = lifecycle.begin_commit(request_id, LifecycleAction::Delete, std::nullopt);
  if (!permit || !permit->approving_validator_id || !permit->approving_fingerprint) {
    // Without a permit this call has no commit to close and leaves the request's status alone.
    // Both cases are reported as Stale.
    if (permit) lifecycle.mark_failed(request_id);
    return {LifecycleCommitOutcome::Kind::Stale, {}, {}};
  }
  auto outcome = commit_validator_lifecycle_with_generation(
      *services.config, *services.validator, *services.validator_authority, *permit->approving_validator_id,
      *permit->approving_fingerprint, false, LifecycleCandidate{}, permit->generation);
  if (outcome.kind == LifecycleCommitOutcome::Kind::Deleted) {
    lifecycle.mark_committed(request_id);
  } else {
    // Each kind other than Deleted closes the request as failed, while the caller still receives
    // the original outcome with its error text.
    lifecycle.mark_failed(request_id);
  }
  return outcome;
}

}  // namespace virelant::direct_access
