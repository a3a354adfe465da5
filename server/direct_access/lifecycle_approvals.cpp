/*
 * Carries a single lifecycle request from its start to a final status, gated by a signed answer to
 * a challenge. start_request fills the one slot, issue_approval_challenge and confirm_approval
 * turn it into approved or denied, a replacement then gets an enrollment bound, and begin_commit
 * hands out a permit that mark_committed or mark_failed closes. The slot is read and written under
 * request_mutex_, and expiry is worked out when an operation runs, not by a timer. Challenges sit
 * in a separate list and are tied to the request by its id alone.
 */
#include "server/direct_access/lifecycle_approvals.hpp"

#include <sodium.h>

#include <array>

#include "shared/base/base64.hpp"

namespace virelant::direct_access {
namespace {

using Status = LifecycleRequestStatus;
using Error = LifecycleApprovalError;

// Hashes "<validator_id>:<fingerprint>", so issuing and confirming must pass the same two strings
// in this order to reach the same digest.
base::Sha256Digest binding_digest(std::string_view validator_id, std::string_view fingerprint) {
  std::string joined;
  joined.append(validator_id).append(":").append(fingerprint);
  return base::sha256(joined);
}

// These values go into the signed message, so changing them makes signers and this store disagree
// on the bytes.
std::uint8_t action_byte(LifecycleAction action) { return action == LifecycleAction::Replace ? 1 : 2; }

// Sixteen random bytes are 128 bits, which unpadded base64url writes as 22 characters. The raw
// bytes are wiped once encoded.
std::string random_request_id() {
  std::array<std::uint8_t, 16> bytes{};
  base::random_bytes(bytes);
  auto id = base::base64url_encode(std::span<const std::uint8_t>(bytes));
  sodium_memzero(bytes.data(), bytes.size());
  return id;
}

// The statuses that can still expire or be cancelled. Committing is left out on purpose of both
// rules: once a commit has begun, only finish_commit moves the request on.
bool live_status(Status s) { return s == Status::Pending || s == Status::Approved; }

}  // namespace

// The switch has no default, so a compiler can warn when a new status lacks a name. The return
// after it covers values outside the enum.
std::string_view lifecycle_status_name(LifecycleRequestStatus status) {
  switch (status) {
    case Status::Pending:
      return "pending";
    case Status::Approved:
      return "approved";
    case Status::Committing:
      return "committing";
    case Status::Denied:
      return "denied";
    case Status::Expired:
      return "expired";
    case Status::Cancelled:
      return "cancelled";
    case Status::Committed:
      return "committed";
    case Status::Failed:
      return "failed";
  }
  return "failed";
}

std::string_view lifecycle_action_name(LifecycleAction action) {
  return action == LifecycleAction::Replace ? "replace" : "delete";
}

LifecycleApprovalStore::LifecycleApprovalStore(ValidatorClock clock) : clock_(std::move(clock)) {}

// The caller holds request_mutex_. The comparison is strict: at exactly 300 seconds the request is
// still live, and just past that it expires. Finished and committing requests keep their status.
void LifecycleApprovalStore::apply_expiry_locked(ValidatorClockPoint now) {
  if (request_ && live_status(request_->status) && now - request_->created > kRequestLifetime)
    request_->status = Status::Expired;
}

// Whole seconds left, with the age rounded down: an age of 299.9 s counts as 299 and gives 1. The
// early 0 keeps the unsigned result from wrapping for older requests.
std::uint64_t LifecycleApprovalStore::expires_in(const PendingLifecycleRequest& request,
                                                 ValidatorClockPoint now) const {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - request.created).count();
  const auto limit = kRequestLifetime.count();
  return age >= limit ? 0 : static_cast<std::uint64_t>(limit - age);
}

void LifecycleApprovalStore::clear_challenges_locked(std::string_view request_id) {
  challenges_.remove_if([&](const PendingApprovalChallenge& c) { return c.request_id == request_id; });
}

// Expiry is applied first so that a stale request does not block a new one. A pending, approved or
// committing request gives Conflict; a finished one is overwritten, and its id is unknown from
// then on.
std::expected<std::string, LifecycleApprovalError> LifecycleApprovalStore::start_request(
    LifecycleAction action, std::string_view target_id, std::string_view generation) {
  std::lock_guard lock(request_mutex_);
  const auto now = clock_.monotonic();
  apply_expiry_locked(now);
  if (request_ && (live_status(request_->status) || request_->status == Status::Committing))
    return std::unexpected(Error::Conflict);
  PendingLifecycleRequest fresh;
  fresh.request_id = random_request_id();
  fresh.target_id = std::string(target_id);
  fresh.generation = std::string(generation);
  fresh.created = now;
  fresh.action = action;
  request_ = std::move(fresh);
  return request_->request_id;
}

// Reading can itself turn the request to expired. A finished request stays visible here until the
// next start_request replaces it.
std::optional<LifecycleRequestView> LifecycleApprovalStore::get_status(std::string_view request_id) {
  std::lock_guard lock(request_mutex_);
  const auto now = clock_.monotonic();
  apply_expiry_locked(now);
  if (!request_ || request_->request_id != request_id) return std::nullopt;
  return LifecycleRequestView{request_->request_id, expires_in(*request_, now), request_->action,
                              request_->status};
}

std::optional<LifecycleRequestView> LifecycleApprovalStore::pending_request() {
  std::lock_guard lock(request_mutex_);
  const auto now = clock_.monotonic();
  apply_expiry_locked(now);
  if (!request_ || request_->status != Status::Pending) return std::nullopt;
  return LifecycleRequestView{request_->request_id, expires_in(*request_, now), request_->action,
                              request_->status};
}

// The order of the checks decides the error: a wrong id is NotFound, a running commit is Conflict,
// and an already final status is Finished. An approved request can still be cancelled.
std::expected<void, LifecycleApprovalError> LifecycleApprovalStore::cancel_request(
    std::string_view request_id) {
  std::lock_guard lock(request_mutex_);
  apply_expiry_locked(clock_.monotonic());
  if (!request_ || request_->request_id != request_id) return std::unexpected(Error::NotFound);
  if (request_->status == Status::Committing) return std::unexpected(Error::Conflict);
  if (!live_status(request_->status)) return std::unexpected(Error::Finished);
  request_->status = Status::Cancelled;
  // Drops the open challenges too, so they no longer take up room in the bounded list.
  clear_challenges_locked(request_id);
  return {};
}

// Copies the request's fields into a challenge, so what gets signed is fixed at this moment.
// Several challenges may be open for one request, each with its own nonce and decision.
std::expected<IssuedChallenge, LifecycleApprovalError> LifecycleApprovalStore::issue_approval_challenge(
    std::string_view request_id, ApprovalDecision decision, std::string_view validator_id,
    std::string_view fingerprint) {
  std::lock_guard lock(request_mutex_);
  const auto now = clock_.monotonic();
  apply_expiry_locked(now);
  if (!request_ || request_->request_id != request_id || request_->status != Status::Pending)
    return std::unexpected(Error::NotFound);
  PendingApprovalChallenge entry;
  entry.request_id = request_->request_id;
  entry.target_id = request_->target_id;
  entry.generation = request_->generation;
  entry.action = request_->action;
  entry.decision = decision;
  // The nonce and the digest must be filled in before the message is built, because both are part
  // of the signed bytes.
  base::random_bytes(entry.nonce);
  entry.binding_digest = binding_digest(validator_id, fingerprint);
  // The order and width of these fields are the signing format. Approve and deny differ in one
  // byte, so a signature for one does not verify for the other.
  entry.message = ChallengeMessage(kApprovalLabel)
                      .text(entry.request_id)
                      .byte(action_byte(entry.action))
                      .byte(decision == ApprovalDecision::Approve ? 1 : 2)
                      .text(entry.target_id)
                      .text(entry.generation)
                      .bytes(entry.binding_digest)
                      .bytes(entry.nonce)
                      .expiry(clock_.unix_secs())
                      .take();
  // The deadline runs on the monotonic clock, while the expiry in the message uses Unix time that
  // a signer can read.
  entry.deadline = now + kChallengeLifetime;
  // The message and nonce are copied out before the entry is moved into the list.
  IssuedChallenge out{entry.message, entry.nonce};
  challenges_.push(std::move(entry), now);
  return out;
}

// Takes the matching challenge out of the list first, then checks the signature, and only then
// locks the request. A failed signature therefore uses the challenge up, and a retry needs a new
// one.
std::expected<LifecycleAction, LifecycleApprovalError> LifecycleApprovalStore::confirm_approval(
    std::string_view request_id, ApprovalDecision decision, std::string_view validator_id,
    std::string_view fingerprint, const ChallengeNonce& nonce, const Ed25519Signature& signature,
    const Ed25519PublicKey& key) {
  const auto digest = binding_digest(validator_id, fingerprint);
  auto entry = challenges_.take(clock_.monotonic(), [&](const PendingApprovalChallenge& c) {
    // Request id, decision, nonce and binding must all match, or the challenge stays in the list.
    // sodium_memcmp compares the nonce in constant time.
    return c.request_id == request_id && c.decision == decision &&
           sodium_memcmp(c.nonce.data(), nonce.data(), nonce.size()) == 0 && c.binding_digest == digest;
  });
  if (!entry) return std::unexpected(Error::ChallengeNotFound);
  // Verifies the stored message, not bytes supplied by the caller, so the signature covers exactly
  // what was issued.
  if (!verify_ed25519(entry->message, signature, key)) return std::unexpected(Error::InvalidSignature);

  std::lock_guard lock(request_mutex_);
  // No expiry rule here: the next operation that applies it marks a late approval expired.
  if (!request_ || request_->request_id != request_id || request_->status != Status::Pending)
    return std::unexpected(Error::NotFound);
  // The validator's identity is recorded for a denial as well as for an approval.
  request_->decision = decision;
  request_->approving_validator_id = std::string(validator_id);
  request_->approving_fingerprint = std::string(fingerprint);
  request_->status = decision == ApprovalDecision::Approve ? Status::Approved : Status::Denied;
  return request_->action;
}

// Gives the target and the approving validator only while the request is approved. The checks on
// both optional fields guard the dereferences below.
std::optional<LifecycleApprovalBindings> LifecycleApprovalStore::get_approval_bindings(
    std::string_view request_id) {
  std::lock_guard lock(request_mutex_);
  apply_expiry_locked(clock_.monotonic());
  if (!request_ || request_->request_id != request_id || request_->status != Status::Approved ||
      request_->decision != ApprovalDecision::Approve || !request_->approving_validator_id ||
      !request_->approving_fingerprint)
    return std::nullopt;
  return LifecycleApprovalBindings{request_->target_id, request_->generation,
                                   *request_->approving_validator_id, *request_->approving_fingerprint,
                                   request_->action};
}

// Binds one enrollment for the life of the approval. A second call is a Conflict, even with the
// same id.
std::expected<void, LifecycleApprovalError> LifecycleApprovalStore::bind_enrollment(
    std::string_view request_id, std::string_view enrollment_id) {
  std::lock_guard lock(request_mutex_);
  apply_expiry_locked(clock_.monotonic());
  if (!request_ || request_->request_id != request_id || request_->status != Status::Approved)
    return std::unexpected(Error::NotFound);
  if (request_->enrollment_id) return std::unexpected(Error::Conflict);
  request_->enrollment_id = std::string(enrollment_id);
  return {};
}

// Unlike get_approval_bindings, this answers in any status, so a caller can see which enrollment a
// finished request still holds.
std::optional<LifecycleBindingSnapshot> LifecycleApprovalStore::binding_snapshot(
    std::string_view request_id) {
  std::lock_guard lock(request_mutex_);
  apply_expiry_locked(clock_.monotonic());
  if (!request_ || request_->request_id != request_id) return std::nullopt;
  return LifecycleBindingSnapshot{request_->enrollment_id, request_->action, request_->status};
}

// Moves an approved request to committing under the lock, so of two concurrent callers one gets
// the permit and the other gets Conflict. Each refusal leaves the status as it was.
std::expected<LifecycleCommitPermit, LifecycleApprovalError> LifecycleApprovalStore::begin_commit(
    std::string_view request_id, LifecycleAction action, std::optional<std::string_view> enrollment_id) {
  std::lock_guard lock(request_mutex_);
  apply_expiry_locked(clock_.monotonic());
  if (!request_ || request_->request_id != request_id) return std::unexpected(Error::NotFound);
  if (request_->status == Status::Committing) return std::unexpected(Error::Conflict);
  if (request_->status != Status::Approved) return std::unexpected(Error::NotFound);
  if (request_->decision != ApprovalDecision::Approve || request_->action != action)
    return std::unexpected(Error::NotFound);
  // A removal must have no enrollment on either side, while a replacement must name the one that
  // was bound.
  if (action == LifecycleAction::Delete) {
    if (enrollment_id || request_->enrollment_id) return std::unexpected(Error::EnrollmentMismatch);
  } else {
    if (!enrollment_id) return std::unexpected(Error::EnrollmentMismatch);
    // An empty optional differs from any string, so a replacement without a bound enrollment ends
    // here as well.
    if (request_->enrollment_id != *enrollment_id) return std::unexpected(Error::NotFound);
  }
  request_->status = Status::Committing;
  return LifecycleCommitPermit{
      request_->request_id, request_->enrollment_id,          request_->target_id,
      request_->generation, request_->approving_validator_id, request_->approving_fingerprint,
      request_->action};
}

// Acts only on a committing request with this id, so a late or repeated call changes nothing and
// the first outcome stands.
void LifecycleApprovalStore::finish_commit(std::string_view request_id, LifecycleRequestStatus status) {
  std::lock_guard lock(request_mutex_);
  if (request_ && request_->request_id == request_id && request_->status == Status::Committing)
    request_->status = status;
}

void LifecycleApprovalStore::mark_committed(std::string_view request_id) {
  finish_commit(request_id, Status::Committed);
}

void LifecycleApprovalStore::mark_failed(std::string_view request_id) {
  finish_commit(request_id, Status::Failed);
}

// Hands the enrollment of an expired request to the caller once; the exchange leaves the field
// empty. It has to run before the next start_request, which replaces the request together with its
// enrollment id.
std::optional<std::string> LifecycleApprovalStore::take_expired_bound_enrollment() {
  std::lock_guard lock(request_mutex_);
  apply_expiry_locked(clock_.monotonic());
  if (!request_ || request_->status != Status::Expired || !request_->enrollment_id) return std::nullopt;
  return std::exchange(request_->enrollment_id, std::nullopt);
}

// Detaches the enrollment of a replacement and cancels the request if it is still live. Denied,
// expired, failed and cancelled requests keep their status, so a repeated call succeeds with an
// empty enrollment id.
std::expected<LifecycleCleanup, LifecycleApprovalError>
LifecycleApprovalStore::cleanup_replacement_by_lifecycle(std::string_view request_id) {
  std::lock_guard lock(request_mutex_);
  apply_expiry_locked(clock_.monotonic());
  if (!request_ || request_->request_id != request_id || request_->action == LifecycleAction::Delete)
    return std::unexpected(Error::NotFound);
  if (request_->status == Status::Committing) return std::unexpected(Error::Conflict);
  if (request_->status == Status::Committed) return std::unexpected(Error::Finished);
  if (live_status(request_->status)) request_->status = Status::Cancelled;
  LifecycleCleanup out{std::exchange(request_->enrollment_id, std::nullopt), request_->status};
  clear_challenges_locked(request_id);
  return out;
}

}  // namespace virelant::direct_access
