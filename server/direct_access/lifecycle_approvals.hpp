/*
 * Declares the request, the challenge tied to it and the store that guards both. Callers get
 * copies: views for display, bindings to prepare a replacement, and a permit to carry out the
 * commit. A removal goes from approval straight to begin_commit, while a replacement needs
 * bind_enrollment in between. Whoever receives a permit must report back through mark_committed or
 * mark_failed, since a committing request neither expires nor can be cancelled and blocks new
 * ones.
 */
#pragma once
// The one lifecycle request (replace or remove the Trusted Validator) and
// the approval challenges the current validator signs to allow or refuse
// it. Nothing is persisted: an agent restart forgets the request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/direct_access/validator_challenges.hpp"

namespace virelant::direct_access {

enum class ApprovalDecision { Approve, Deny };

// Pending leads to approved or denied, and approved to committing, which ends as committed or
// failed. Pending and approved can also become expired or cancelled.
enum class LifecycleRequestStatus {
  Pending,
  Approved,
  Committing,
  Denied,
  Expired,
  Cancelled,
  Committed,
  Failed
};
std::string_view lifecycle_status_name(LifecycleRequestStatus status);
std::string_view lifecycle_action_name(LifecycleAction action);  // "replace", "delete"

struct PendingLifecycleRequest {
  std::string request_id;
  std::string target_id;
  std::string generation;
  // Both approving fields and the decision stay empty until confirm_approval accepts a signature.
  std::optional<std::string> approving_validator_id;
  std::optional<std::string> approving_fingerprint;
  // Set by bind_enrollment, and emptied again when clean-up or the expiry path hands it out.
  std::optional<std::string> enrollment_id;
  // Monotonic time, so changes to the wall clock do not shift the expiry.
  ValidatorClockPoint created;
  LifecycleAction action = LifecycleAction::Replace;
  std::optional<ApprovalDecision> decision;
  LifecycleRequestStatus status = LifecycleRequestStatus::Pending;
};

struct PendingApprovalChallenge {
  std::string request_id;
  std::string target_id;
  std::string generation;
  // The exact bytes to be signed, kept so that the signature is checked against them later.
  std::vector<std::uint8_t> message;
  ValidatorClockPoint deadline;
  ChallengeNonce nonce{};
  // Ties the challenge to one validator id and fingerprint without storing either.
  base::Sha256Digest binding_digest{};
  LifecycleAction action = LifecycleAction::Replace;
  ApprovalDecision decision = ApprovalDecision::Approve;
};

struct LifecycleApprovalBindings {
  std::string target_id;
  std::string generation;
  std::string approving_validator_id;
  std::string approving_fingerprint;
  LifecycleAction action = LifecycleAction::Replace;
};

// A copy taken when the commit begins; the commit can use it without holding the store's lock.
struct LifecycleCommitPermit {
  std::string request_id;
  std::optional<std::string> enrollment_id;
  std::string target_id;
  std::string generation;
  std::optional<std::string> approving_validator_id;
  std::optional<std::string> approving_fingerprint;
  LifecycleAction action = LifecycleAction::Replace;
};

// NotFound also covers a known request in the wrong status or with another action, so it does not
// prove the id is unknown.
enum class LifecycleApprovalError {
  Conflict,
  NotFound,
  ChallengeNotFound,
  InvalidSignature,
  Finished,
  EnrollmentMismatch
};

struct LifecycleRequestView {
  std::string request_id;
  // Whole seconds, 0 once the lifetime has passed. It is derived from age alone, so a finished
  // request may still show time left.
  std::uint64_t expires_in = 0;
  LifecycleAction action = LifecycleAction::Replace;
  LifecycleRequestStatus status = LifecycleRequestStatus::Pending;
};

struct LifecycleBindingSnapshot {
  std::optional<std::string> enrollment_id;
  LifecycleAction action = LifecycleAction::Replace;
  LifecycleRequestStatus status = LifecycleRequestStatus::Pending;
};

// The enrollment the caller now has to deal with, if there was one, and the status the request
// ended in.
struct LifecycleCleanup {
  std::optional<std::string> enrollment_id;
  LifecycleRequestStatus status = LifecycleRequestStatus::Cancelled;
};

class LifecycleApprovalStore {
 public:
  static constexpr std::chrono::seconds kRequestLifetime{300};
  // Counts challenges across all requests. When the list is full, a new challenge pushes out the
  // oldest.
  static constexpr std::size_t kChallengeBound = 8;

  // The clock is passed in so that tests can move time by hand.
  explicit LifecycleApprovalStore(ValidatorClock clock = ValidatorClock::system());

  std::expected<std::string, LifecycleApprovalError> start_request(LifecycleAction action,
                                                                   std::string_view target_id,
                                                                   std::string_view generation);
  std::optional<LifecycleRequestView> get_status(std::string_view request_id);
  std::optional<LifecycleRequestView> pending_request();
  std::expected<void, LifecycleApprovalError> cancel_request(std::string_view request_id);
  std::expected<IssuedChallenge, LifecycleApprovalError> issue_approval_challenge(
      std::string_view request_id, ApprovalDecision decision, std::string_view validator_id,
      std::string_view fingerprint);
  std::expected<LifecycleAction, LifecycleApprovalError> confirm_approval(
      std::string_view request_id, ApprovalDecision decision, std::string_view validator_id,
      std::string_view fingerprint, const ChallengeNonce& nonce, const Ed25519Signature& signature,
      const Ed25519PublicKey& key);
  std::optional<LifecycleApprovalBindings> get_approval_bindings(std::string_view request_id);
  std::expected<void, LifecycleApprovalError> bind_enrollment(std::string_view request_id,
                                                              std::string_view enrollment_id);
  std::optional<LifecycleBindingSnapshot> binding_snapshot(std::string_view request_id);
  std::expected<LifecycleCommitPermit, LifecycleApprovalError> begin_commit(
      std::string_view request_id, LifecycleAction action, std::optional<std::string_view> enrollment_id);
  // Has an effect only after a successful begin_commit for the same id; otherwise the call is
  // ignored without an error.
  void mark_committed(std::string_view request_id);
  void mark_failed(std::string_view request_id);
  std::optional<std::string> take_expired_bound_enrollment();
  std::expected<LifecycleCleanup, LifecycleApprovalError> cleanup_replacement_by_lifecycle(
      std::string_view request_id);

  // Reads the challenge list without taking the request lock.
  std::size_t approval_challenges() const { return challenges_.size(); }

 private:
  // The suffix means the caller already holds request_mutex_, which is not recursive, so locking
  // it again here would deadlock.
  void apply_expiry_locked(ValidatorClockPoint now);
  // Takes the challenge lock; the request lock is held by the caller.
  void clear_challenges_locked(std::string_view request_id);
  void finish_commit(std::string_view request_id, LifecycleRequestStatus status);
  std::uint64_t expires_in(const PendingLifecycleRequest& request, ValidatorClockPoint now) const;

  ValidatorClock clock_;
  // Guards request_. Where both locks are needed, this one is taken before the challenge lock;
  // confirm_approval takes them one after the other.
  std::mutex request_mutex_;
  // Empty until the first start; afterwards it holds the latest request, finished or not.
  std::optional<PendingLifecycleRequest> request_;
  ChallengeList<PendingApprovalChallenge> challenges_{kChallengeBound};
};

}  // namespace virelant::direct_access
