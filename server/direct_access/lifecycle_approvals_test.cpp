// The lifecycle request and its approval challenges, with a hand-moved clock.
#include "server/direct_access/lifecycle_approvals.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/validator_simulator.hpp"

namespace virelant::direct_access {
namespace {

// Both ids have 36 characters, which the offsets in the layout test depend on.
constexpr std::string_view kLifecycleTarget = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kGeneration = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
const std::string kValidator(64, 'v');
const std::string kFingerprint(64, 'f');

using Status = LifecycleRequestStatus;
using Error = LifecycleApprovalError;

// Drives the store through two clock values that the tests change directly, with a simulator that
// signs as the validator.
class Lifecycle : public ::testing::Test {
 protected:
  // Starts away from zero, so that a time point left at its default would not pass for the current
  // one.
  ValidatorClockPoint mono{std::chrono::hours(1)};
  std::uint64_t unix = 1'800'000'000;
  // The lambdas read the fixture's fields on each call, so adding to mono takes effect at the
  // store's next operation.
  LifecycleApprovalStore store{ValidatorClock{[this] { return mono; }, [this] { return unix; }}};
  testkit::ValidatorSimulator sim;

  // Dereferences the result without a check, so it may be used only when no live or committing
  // request is in the way.
  std::string start(LifecycleAction action) {
    return *store.start_request(action, kLifecycleTarget, kGeneration);
  }
  // Issues a challenge and answers it at once with a valid signature. The issue step must succeed,
  // so the request has to be pending.
  std::expected<LifecycleAction, Error> answer(const std::string& id, ApprovalDecision d) {
    auto c = *store.issue_approval_challenge(id, d, kValidator, kFingerprint);
    return store.confirm_approval(id, d, kValidator, kFingerprint, c.nonce, sim.sign(c.message),
                                  sim.public_key());
  }
  // Goes through get_status, so the check itself applies the expiry rule.
  Status status(const std::string& id) { return store.get_status(id)->status; }
};

// Pins the signed bytes by offset, since a signer has to build or read the same layout.
TEST_F(Lifecycle, ApprovalMessageLayout) {
  const auto id = start(LifecycleAction::Replace);
  ASSERT_EQ(id.size(), 22u);
  auto c = *store.issue_approval_challenge(id, ApprovalDecision::Deny, kValidator, kFingerprint);
  const auto& m = c.message;
  // 30 label bytes, a zero byte, 4 + 22 for the id, two single bytes, 4 + 36 for the target, 4 +
  // 36 for the generation, 32 digest, 32 nonce and 8 expiry bytes add up to 211.
  ASSERT_EQ(m.size(), 211u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 30), kApprovalLabel);
  EXPECT_EQ(m[30], 0);
  // The low byte of a four-byte length at offsets 31 to 34; the id's text starts at 35.
  EXPECT_EQ(m[31], 22);
  EXPECT_EQ(std::string(m.begin() + 35, m.begin() + 57), id);
  EXPECT_EQ(m[57], 1);  // replace
  EXPECT_EQ(m[58], 2);  // deny
  EXPECT_EQ(std::string(m.begin() + 63, m.begin() + 99), kLifecycleTarget);
  EXPECT_EQ(std::string(m.begin() + 103, m.begin() + 139), kGeneration);
  const auto binding = base::sha256(kValidator + ":" + kFingerprint);
  EXPECT_TRUE(std::equal(binding.begin(), binding.end(), m.begin() + 139));
  EXPECT_TRUE(std::equal(c.nonce.begin(), c.nonce.end(), m.begin() + 171));
  std::uint64_t expiry = 0;
  // Copies the bytes in host order, so the comparison holds on a little-endian machine.
  std::memcpy(&expiry, m.data() + 203, 8);
  // The message carries the end of the challenge's life, 30 seconds after issue, not the time of
  // issue.
  EXPECT_EQ(expiry, unix + 30);
}

TEST_F(Lifecycle, StatusesAndConflicts) {
  const auto id = start(LifecycleAction::Replace);
  // The other action makes no difference: one pending request blocks every start.
  EXPECT_EQ(store.start_request(LifecycleAction::Delete, kLifecycleTarget, kGeneration).error(),
            Error::Conflict);
  EXPECT_EQ(store.pending_request()->request_id, id);
  EXPECT_EQ(lifecycle_status_name(status(id)), "pending");
  ASSERT_EQ(answer(id, ApprovalDecision::Deny), LifecycleAction::Replace);
  EXPECT_EQ(lifecycle_status_name(status(id)), "denied");
  EXPECT_FALSE(store.pending_request());
  // A denial is final, so there is nothing left to cancel.
  EXPECT_EQ(store.cancel_request(id).error(), Error::Finished);
  // A finished request is replaced by the next start.
  const auto next = start(LifecycleAction::Delete);
  // The store has a single slot, so the first id is gone as soon as the second request starts.
  EXPECT_FALSE(store.get_status(id));
  EXPECT_TRUE(store.cancel_request(next));
  EXPECT_EQ(lifecycle_status_name(status(next)), "cancelled");
  EXPECT_EQ(store.cancel_request("other").error(), Error::NotFound);
}

// Shows that expiry counts from the start of the request and that an approval does not extend it.
TEST_F(Lifecycle, ExpiryRule) {
  const auto id = start(LifecycleAction::Delete);
  // One second before the limit the request is still pending, so a challenge can be issued.
  mono += std::chrono::seconds(299);
  auto late = *store.issue_approval_challenge(id, ApprovalDecision::Approve, kValidator, kFingerprint);
  // The request is now 310 seconds old and past its limit, but the challenge is only 11 seconds
  // old and still valid.
  mono += std::chrono::seconds(11);
  // confirm_approval does not apply the rule; the next operation does.
  EXPECT_TRUE(store.confirm_approval(id, ApprovalDecision::Approve, kValidator, kFingerprint, late.nonce,
                                     sim.sign(late.message), sim.public_key()));
  EXPECT_EQ(status(id), Status::Expired);
  EXPECT_EQ(store.get_status(id)->expires_in, 0u);
  // An expired request is no longer approved, which begin_commit reports as NotFound.
  EXPECT_EQ(store.begin_commit(id, LifecycleAction::Delete, std::nullopt).error(), Error::NotFound);

  // A request that entered committing never expires.
  const auto again = start(LifecycleAction::Delete);
  ASSERT_TRUE(answer(again, ApprovalDecision::Approve));
  ASSERT_TRUE(store.begin_commit(again, LifecycleAction::Delete, std::nullopt));
  // Well over the 300 second lifetime, which would have expired an approved request.
  mono += std::chrono::seconds(400);
  EXPECT_EQ(status(again), Status::Committing);
  EXPECT_EQ(store.cancel_request(again).error(), Error::Conflict);
  EXPECT_EQ(status(again), Status::Committing);
  store.mark_committed(again);
  EXPECT_EQ(lifecycle_status_name(status(again)), "committed");
}

// Covers the ways a challenge can fail to match, be used up or be removed.
TEST_F(Lifecycle, ChallengeRefusals) {
  const auto id = start(LifecycleAction::Delete);
  auto oldest = *store.issue_approval_challenge(id, ApprovalDecision::Approve, kValidator, kFingerprint);
  // With the one above this makes nine challenges for a list of eight, so the first is pushed out
  // and its valid signature no longer helps.
  for (int i = 0; i < 8; ++i)
    store.issue_approval_challenge(id, ApprovalDecision::Approve, kValidator, kFingerprint);
  EXPECT_EQ(store.approval_challenges(), 8u);
  EXPECT_EQ(store
                .confirm_approval(id, ApprovalDecision::Approve, kValidator, kFingerprint, oldest.nonce,
                                  sim.sign(oldest.message), sim.public_key())
                .error(),
            Error::ChallengeNotFound);

  auto c = *store.issue_approval_challenge(id, ApprovalDecision::Approve, kValidator, kFingerprint);
  const auto sig = sim.sign(c.message);
  // Asking for the other decision finds no match and leaves the challenge in place, as does the
  // wrong validator id that follows.
  EXPECT_EQ(store
                .confirm_approval(id, ApprovalDecision::Deny, kValidator, kFingerprint, c.nonce, sig,
                                  sim.public_key())
                .error(),
            Error::ChallengeNotFound);
  EXPECT_EQ(store
                .confirm_approval(id, ApprovalDecision::Approve, std::string(64, 'w'), kFingerprint, c.nonce,
                                  sig, sim.public_key())
                .error(),
            Error::ChallengeNotFound);
  // A second simulator signs the right message with its own key, so the challenge is found and
  // only the signature check fails.
  testkit::ValidatorSimulator stranger;
  EXPECT_EQ(store
                .confirm_approval(id, ApprovalDecision::Approve, kValidator, kFingerprint, c.nonce,
                                  stranger.sign(c.message), sim.public_key())
                .error(),
            Error::InvalidSignature);
  // Burnt by the failed signature.
  EXPECT_EQ(store
                .confirm_approval(id, ApprovalDecision::Approve, kValidator, kFingerprint, c.nonce, sig,
                                  sim.public_key())
                .error(),
            Error::ChallengeNotFound);

  // Two challenges for one request: the second answers NotFound once the first was used.
  auto first = *store.issue_approval_challenge(id, ApprovalDecision::Approve, kValidator, kFingerprint);
  // Both are issued while the request is pending, because the first approval closes it to new
  // challenges.
  auto second = *store.issue_approval_challenge(id, ApprovalDecision::Approve, kValidator, kFingerprint);
  EXPECT_TRUE(store.confirm_approval(id, ApprovalDecision::Approve, kValidator, kFingerprint, first.nonce,
                                     sim.sign(first.message), sim.public_key()));
  // The second challenge is found and its signature is good; the refusal comes from the request,
  // which is already approved.
  EXPECT_EQ(store
                .confirm_approval(id, ApprovalDecision::Approve, kValidator, kFingerprint, second.nonce,
                                  sim.sign(second.message), sim.public_key())
                .error(),
            Error::NotFound);
  EXPECT_EQ(store.issue_approval_challenge(id, ApprovalDecision::Approve, kValidator, kFingerprint).error(),
            Error::NotFound);

  // Cancelling removes the challenges; an approved request can be cancelled.
  ASSERT_TRUE(store.cancel_request(id));
  const auto next = start(LifecycleAction::Delete);
  auto pending = *store.issue_approval_challenge(next, ApprovalDecision::Approve, kValidator, kFingerprint);
  ASSERT_TRUE(store.cancel_request(next));
  // Zero also shows that cancelling the earlier request removed the challenges left over from the
  // loop.
  EXPECT_EQ(store.approval_challenges(), 0u);
  EXPECT_EQ(store
                .confirm_approval(next, ApprovalDecision::Approve, kValidator, kFingerprint, pending.nonce,
                                  sim.sign(pending.message), sim.public_key())
                .error(),
            Error::ChallengeNotFound);
}

// Follows a removal and then a replacement through commit, binding and clean-up.
TEST_F(Lifecycle, CommitBindings) {
  const auto removal = start(LifecycleAction::Delete);
  ASSERT_TRUE(answer(removal, ApprovalDecision::Approve));
  // The action is compared before the enrollment, so this is NotFound and not EnrollmentMismatch.
  EXPECT_EQ(store.begin_commit(removal, LifecycleAction::Replace, "e").error(), Error::NotFound);
  // A removal accepts no enrollment id, even though none was ever bound.
  EXPECT_EQ(store.begin_commit(removal, LifecycleAction::Delete, "e").error(), Error::EnrollmentMismatch);
  EXPECT_EQ(store.bind_enrollment("other", "e").error(), Error::NotFound);
  auto permit = store.begin_commit(removal, LifecycleAction::Delete, std::nullopt);
  ASSERT_TRUE(permit);
  EXPECT_EQ(permit->approving_validator_id, kValidator);
  EXPECT_EQ(permit->generation, kGeneration);
  // The first permit is still open, so the same call cannot obtain a second one.
  EXPECT_EQ(store.begin_commit(removal, LifecycleAction::Delete, std::nullopt).error(), Error::Conflict);
  store.mark_failed(removal);
  EXPECT_EQ(lifecycle_status_name(status(removal)), "failed");

  const auto replacement = start(LifecycleAction::Replace);
  EXPECT_FALSE(store.get_approval_bindings(replacement));
  // An enrollment can be bound only after the approval, and this request is still pending.
  EXPECT_EQ(store.bind_enrollment(replacement, "e1").error(), Error::NotFound);
  ASSERT_TRUE(answer(replacement, ApprovalDecision::Approve));
  const auto bindings = *store.get_approval_bindings(replacement);
  EXPECT_EQ(bindings.approving_fingerprint, kFingerprint);
  // Leaving the id out is a mismatch, while the wrong id further down is NotFound.
  EXPECT_EQ(store.begin_commit(replacement, LifecycleAction::Replace, std::nullopt).error(),
            Error::EnrollmentMismatch);
  ASSERT_TRUE(store.bind_enrollment(replacement, "e1"));
  EXPECT_EQ(store.bind_enrollment(replacement, "e2").error(), Error::Conflict);
  EXPECT_EQ(store.begin_commit(replacement, LifecycleAction::Replace, "e2").error(), Error::NotFound);
  // The refused commits left the approval intact, so the correct call could still follow.
  EXPECT_EQ(status(replacement), Status::Approved);
  EXPECT_EQ(store.binding_snapshot(replacement)->enrollment_id, "e1");

  // Clean-up detaches the enrollment; an expired one is handed back once.
  auto cleaned = store.cleanup_replacement_by_lifecycle(replacement);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->enrollment_id, "e1");
  EXPECT_EQ(cleaned->status, Status::Cancelled);
  // A second clean-up is no error and reports the same status.
  EXPECT_EQ(store.cleanup_replacement_by_lifecycle(replacement)->status, Status::Cancelled);

  const auto late = start(LifecycleAction::Replace);
  ASSERT_TRUE(answer(late, ApprovalDecision::Approve));
  ASSERT_TRUE(store.bind_enrollment(late, "e3"));
  // One second past the lifetime, so the next call marks the approved request expired and can
  // release its enrollment.
  mono += std::chrono::seconds(301);
  EXPECT_EQ(store.take_expired_bound_enrollment(), "e3");
  // The first call emptied the field, so the same enrollment is not handed out twice.
  EXPECT_FALSE(store.take_expired_bound_enrollment());
  EXPECT_EQ(store.cleanup_replacement_by_lifecycle("other").error(), Error::NotFound);
}

}  // namespace
}  // namespace virelant::direct_access
