// Enrollment, replacement and removal of the Trusted Validator run end to
// end against the real stores in a temporary folder, with a simulated
// validator signing every challenge.
#include <gtest/gtest.h>

#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/store_file.hpp"
#include "server/direct_access/test_services.hpp"
#include "server/direct_access/validator_operations.hpp"
#include "tests/support/files.hpp"
#include "tests/support/validator_simulator.hpp"

namespace virelant::direct_access {
namespace {

constexpr std::string_view kTarget = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Each test gets its own folder and services, with an endpoint that is verified but not yet
// active. Tests that need an active setup enroll a validator first and then call activate().
class ValidatorFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test_services::services_in(dir.path());
    ASSERT_TRUE(store_verified_inactive_initial(*s->config, test_services::verified_endpoint()));
  }

  static std::string secret_of(const StartedEnrollment& started) {
    const auto url = started.enrollment_url.view();
    return std::string(url.substr(url.rfind('/') + 1));
  }
  // The future validator's browser: opens the link and submits its key.
  void browser_submits(const StartedEnrollment& started, const testkit::ValidatorSimulator& device,
                       std::optional<std::string_view> label) {
    // A failed ASSERT leaves only this helper, not the calling test, so later failures in a test
    // may just follow from one reported here.
    auto claim = s->enrollment->consume_bootstrap(secret_of(started));
    ASSERT_TRUE(claim);
    ASSERT_TRUE(s->enrollment->submit_candidate(claim->token.view(), device.public_key(), label));
  }
  // Takes the whole first enrollment in order: start, claim, submit, confirm. Call it before
  // activate(), because a first enrollment cannot be confirmed once Direct Access is active.
  void enroll_first(const testkit::ValidatorSimulator& device) {
    auto started = start_validator_enrollment(*s);
    ASSERT_TRUE(started);
    browser_submits(*started, device, "Phone");
    ASSERT_TRUE(confirm_validator_enrollment(*s, started->enrollment_id));
  }
  void activate() {
    ASSERT_EQ(activate_verified_with_validator(*s->config, *s->validator).kind,
              ActivationOutcome::Kind::Activated);
  }
  // Proves that the device is present and returns the resulting token. It returns a value, so it
  // cannot use ASSERT; a refused proof is reported by EXPECT and yields an empty string.
  std::string presence(const testkit::ValidatorSimulator& device) {
    auto m = *s->validator_authority->issue_challenge(kTarget);
    ChallengeNonce nonce{};
    // Copies the 32 bytes that begin 40 before the end of the message; the last 8 bytes are not
    // part of the nonce.
    std::copy(m.end() - 40, m.end() - 8, nonce.begin());
    auto cap = s->validator_authority->confirm_presence(nonce, device.sign(m));
    EXPECT_TRUE(cap);
    return cap ? std::string(cap->token()) : std::string();
  }
  // The current validator answers the lifecycle request.
  void approve(const std::string& request_id, const testkit::ValidatorSimulator& device,
               ApprovalDecision decision = ApprovalDecision::Approve) {
    // Reads the validator enrolled at this moment, so `device` must be that one. The same
    // decision, id and fingerprint go into both the challenge and its confirmation.
    const auto [id, fingerprint] = *s->validator->identity_snapshot();
    auto c = s->lifecycle->issue_approval_challenge(request_id, decision, id, fingerprint);
    ASSERT_TRUE(c);
    ASSERT_TRUE(s->lifecycle->confirm_approval(request_id, decision, id, fingerprint, c->nonce,
                                               device.sign(c->message), *s->validator->public_key()));
  }
  // Cleans up after an expired request before starting a new one;
  // ExpiredReplacementGivesUpItsEnrollment depends on this order. The context ties the new request
  // to the target and the current generation.
  std::string start_lifecycle(LifecycleAction action) {
    cleanup_expired_lifecycle_enrollment(*s);
    auto context = lifecycle_start_context(*s, kTarget);
    EXPECT_TRUE(context);
    return *s->lifecycle->start_request(action, context->target_id, context->generation);
  }
  // The id must belong to a known request, since the lookup result is dereferenced unchecked.
  LifecycleRequestStatus status(const std::string& id) { return s->lifecycle->get_status(id)->status; }

  testkit::TempDir dir = testkit::temp_dir("validator-flows");
  std::shared_ptr<DirectAccessServices> s;
  testkit::ValidatorSimulator phone;
};

TEST_F(ValidatorFlows, FirstEnrollmentFromStartToConfirmed) {
  // With no validator enrolled there is nobody to approve a lifecycle request, so no context is
  // given. The last line of this test shows the opposite once one is enrolled and active.
  EXPECT_FALSE(lifecycle_start_context(*s, kTarget));
  auto started = start_validator_enrollment(*s);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->enrollment_url.view().starts_with("https://remote.example/validator/enroll/"));
  EXPECT_FALSE(start_validator_enrollment(*s));                            // one ceremony at a time
  EXPECT_FALSE(confirm_validator_enrollment(*s, started->enrollment_id));  // no candidate yet
  browser_submits(*started, phone, " Phone ");
  // A candidate is ready by now, so the wrong id alone causes this refusal.
  EXPECT_FALSE(confirm_validator_enrollment(*s, "other-id"));

  auto done = confirm_validator_enrollment(*s, started->enrollment_id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "completed");
  EXPECT_EQ(done->validator_id, s->validator->validator_id());
  // Completion clears the candidate, so the status names the validator id instead of the
  // fingerprint.
  EXPECT_FALSE(done->candidate_fingerprint);
  EXPECT_EQ(s->validator->identity()->display_label, "Phone");
  // Opens a second store on the same file, which shows that the key reached the disk and not just
  // the store in memory.
  EXPECT_EQ(ValidatorStore(dir / "validator.json").public_key(), phone.public_key());
  EXPECT_FALSE(confirm_validator_enrollment(*s, started->enrollment_id));  // already completed
  EXPECT_FALSE(start_validator_enrollment(*s));                            // a validator is enrolled

  activate();
  const auto token = presence(phone);
  EXPECT_TRUE(s->validator_authority->require_live_validator(token));
  EXPECT_TRUE(lifecycle_start_context(*s, kTarget));
}

// Checks the two obstacles one at a time: first a stored validator while inactive, then an active
// setup whose validator has been removed.
TEST_F(ValidatorFlows, ConfirmationRefusedAfterActivationOrWithAStoredValidator) {
  // A ceremony started while inactive cannot complete once Direct Access is active.
  auto started = start_validator_enrollment(*s);
  ASSERT_TRUE(started);
  browser_submits(*started, phone, std::nullopt);
  testkit::ValidatorSimulator other;
  // Writes to the store directly, past the ceremony, so the waiting candidate finds the place
  // already taken.
  ASSERT_TRUE(s->validator->enroll(other.public_key(), std::nullopt));
  EXPECT_FALSE(confirm_validator_enrollment(*s, started->enrollment_id));
  activate();
  // With the stored validator gone, only the active state is left to explain the next refusal.
  ASSERT_TRUE(s->validator->remove());
  EXPECT_FALSE(confirm_validator_enrollment(*s, started->enrollment_id));
  // A refused confirmation neither uses up the ceremony nor stores its candidate.
  EXPECT_EQ(s->enrollment->desktop_status(started->enrollment_id)->state, "candidate_ready");
  EXPECT_FALSE(s->validator->identity_snapshot());
}

TEST_F(ValidatorFlows, ReplacementThroughTheLifecycleApproval) {
  enroll_first(phone);
  activate();
  // Token and id are taken before the replacement so that the end of the test can show that the
  // old token no longer works and the id has changed.
  const auto old_token = presence(phone);
  const auto old_id = *s->validator->validator_id();

  const auto request = start_lifecycle(LifecycleAction::Replace);
  EXPECT_FALSE(start_replacement_enrollment(*s, kTarget, request));  // not approved yet
  approve(request, phone);
  // Approval is not enough: the caller must also name the target the request was started for.
  EXPECT_FALSE(start_replacement_enrollment(*s, "another-target", request));
  auto started = start_replacement_enrollment(*s, kTarget, request);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->enrollment_url.view().starts_with("https://remote.example/validator/enroll/"));
  testkit::ValidatorSimulator tablet;
  browser_submits(*started, tablet, "Tablet");

  // Another enrollment id is no approved request and leaves the request approved.
  EXPECT_EQ(commit_replacement_enrollment(*s, kTarget, request, "other").error(),
            ReplacementCommitRefusal::NoApprovedRequest);
  EXPECT_EQ(status(request), LifecycleRequestStatus::Approved);
  EXPECT_EQ(cancel_validator_replacement(*s, request, "other"), ReplacementCancelResult::Mismatch);
  EXPECT_EQ(status(request), LifecycleRequestStatus::Approved);

  // The right enrollment id still works after the two mismatches above, because neither of them
  // touched the approval.
  auto committed = commit_replacement_enrollment(*s, kTarget, request, started->enrollment_id);
  ASSERT_TRUE(committed) << static_cast<int>(committed.error());
  EXPECT_NE(*committed, old_id);
  EXPECT_EQ(s->validator->validator_id(), *committed);
  EXPECT_EQ(ValidatorStore(dir / "validator.json").public_key(), tablet.public_key());
  EXPECT_EQ(lifecycle_status_name(status(request)), "committed");
  EXPECT_EQ(s->enrollment->desktop_status(started->enrollment_id)->state, "completed");
  // The replaced validator's token stops working at once, while the new device can prove its
  // presence without another activation.
  EXPECT_FALSE(s->validator_authority->require_live_validator(old_token));
  EXPECT_TRUE(s->validator_authority->require_live_validator(presence(tablet)));
  // A committed request can no longer be cancelled.
  EXPECT_EQ(cancel_lifecycle_and_cleanup(*s, request), LifecycleCancelResult::Unavailable);
}

TEST_F(ValidatorFlows, ReplacementRefusedAfterReactivationOrAFailedCommit) {
  enroll_first(phone);
  activate();
  const auto request = start_lifecycle(LifecycleAction::Replace);
  approve(request, phone);
  // Stopping and activating again changes the generation, while the request keeps the one it was
  // started with. The approval therefore no longer fits, although its status stays Approved.
  ASSERT_TRUE(deactivate_for(*s->config, StopReason::ExplicitDisable));
  activate();  // a new generation
  EXPECT_FALSE(start_replacement_enrollment(*s, kTarget, request));
  EXPECT_EQ(status(request), LifecycleRequestStatus::Approved);
  // Clears the stale request, since an open one would make the next start a conflict.
  EXPECT_EQ(cancel_lifecycle_and_cleanup(*s, request), LifecycleCancelResult::Cancelled);

  // A ceremony that vanished before the commit marks the request failed.
  const auto second = start_lifecycle(LifecycleAction::Replace);
  approve(second, phone);
  auto started = start_replacement_enrollment(*s, kTarget, second);
  ASSERT_TRUE(started);
  // The ceremony still exists here but holds no key. Unlike a wrong enrollment id, which leaves
  // the request approved, this refusal ends the request as failed.
  EXPECT_EQ(commit_replacement_enrollment(*s, kTarget, second, started->enrollment_id).error(),
            ReplacementCommitRefusal::NotConfirmed);  // no candidate submitted
  EXPECT_EQ(lifecycle_status_name(status(second)), "failed");
  // The failed request gives up its enrollment when cleaned up.
  EXPECT_EQ(cancel_validator_replacement(*s, second, started->enrollment_id),
            ReplacementCancelResult::Cancelled);
  EXPECT_FALSE(s->enrollment->desktop_status(started->enrollment_id));
  // Here an unknown request gives Failed, whereas cancel_lifecycle_and_cleanup answers Unavailable
  // for one.
  EXPECT_EQ(cancel_validator_replacement(*s, "unknown", std::nullopt), ReplacementCancelResult::Failed);
}

TEST_F(ValidatorFlows, DeletionThroughTheLifecycleApproval) {
  enroll_first(phone);
  activate();
  const auto token = presence(phone);
  // Kept for two uses: to start the conflicting request below and to show afterwards that the
  // removal changed the generation.
  const auto generation = da_generation_string(*s->config);

  const auto request = start_lifecycle(LifecycleAction::Delete);
  // One open request blocks another even when the action differs.
  EXPECT_EQ(s->lifecycle->start_request(LifecycleAction::Replace, kTarget, generation).error(),
            LifecycleApprovalError::Conflict);
  approve(request, phone);
  auto outcome = commit_approved_removal(*s, request);
  EXPECT_EQ(outcome.kind, LifecycleCommitOutcome::Kind::Deleted);
  EXPECT_FALSE(s->validator->identity_snapshot());
  // Removal deletes the file itself and does not leave an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "validator.json"));
  EXPECT_EQ(lifecycle_status_name(status(request)), "committed");
  EXPECT_FALSE(s->validator_authority->require_live_validator(token));
  EXPECT_NE(da_generation_string(*s->config), generation);
  EXPECT_FALSE(lifecycle_start_context(*s, kTarget));
  EXPECT_EQ(cancel_lifecycle_and_cleanup(*s, request), LifecycleCancelResult::Unavailable);
}

TEST_F(ValidatorFlows, ExpiredReplacementGivesUpItsEnrollment) {
  ValidatorClockPoint mono{std::chrono::hours(1)};
  // Swaps in a lifecycle store on a hand-moved clock, before any request exists. Only this store
  // reads `mono`, so moving it expires requests but does not age the enrollment ceremony.
  s->lifecycle = std::make_shared<LifecycleApprovalStore>(
      ValidatorClock{[&] { return mono; }, [] { return unix_now_secs(); }});
  enroll_first(phone);
  activate();

  // The next start cancels the enrollment of an expired request first.
  const auto first = start_lifecycle(LifecycleAction::Replace);
  approve(first, phone);
  auto started = start_replacement_enrollment(*s, kTarget, first);
  ASSERT_TRUE(started);
  mono += std::chrono::seconds(301);
  EXPECT_EQ(status(first), LifecycleRequestStatus::Expired);
  const auto second = start_lifecycle(LifecycleAction::Replace);
  // The ceremony's own clock did not move, so it is gone because start_lifecycle() cleaned up, not
  // because it timed out.
  EXPECT_FALSE(s->enrollment->desktop_status(started->enrollment_id));

  // Cancelling an expired replacement still cancels its enrollment.
  approve(second, phone);
  auto again = start_replacement_enrollment(*s, kTarget, second);
  ASSERT_TRUE(again);
  mono += std::chrono::seconds(301);
  // Cancelled here reports that the enrollment was given up; the request itself keeps its Expired
  // status, as the next line checks.
  EXPECT_EQ(cancel_lifecycle_and_cleanup(*s, second), LifecycleCancelResult::Cancelled);
  EXPECT_EQ(status(second), LifecycleRequestStatus::Expired);
  EXPECT_FALSE(s->enrollment->desktop_status(again->enrollment_id));
}

// begin_commit() is called directly and never finished, which holds the request in the Committing
// state that a normal removal passes through. Cancelling must then be refused and must leave that
// state alone.
TEST_F(ValidatorFlows, CancellingARemovalThatIsCommitting) {
  enroll_first(phone);
  activate();
  const auto request = start_lifecycle(LifecycleAction::Delete);
  approve(request, phone);
  ASSERT_TRUE(s->lifecycle->begin_commit(request, LifecycleAction::Delete, std::nullopt));
  EXPECT_EQ(cancel_lifecycle_and_cleanup(*s, request), LifecycleCancelResult::CommitInProgress);
  EXPECT_EQ(status(request), LifecycleRequestStatus::Committing);
  EXPECT_EQ(cancel_lifecycle_and_cleanup(*s, "unknown"), LifecycleCancelResult::Unavailable);
}

}  // namespace
}  // namespace virelant::direct_access
