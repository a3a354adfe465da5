// The enrollment ceremony on its own, with a hand-moved clock.
#include "server/direct_access/validator_enrollment.hpp"

#include <gtest/gtest.h>

#include "tests/support/validator_simulator.hpp"

namespace virelant::direct_access {
namespace {

// The state reads `now` through the captured fixture pointer at each call, so adding to `now` in a
// test ages the ceremony without waiting.
class Enrollment : public ::testing::Test {
 protected:
  EnrollmentClock::time_point now{std::chrono::hours(1)};
  ValidatorEnrollmentState state{[this] { return now; }};
  testkit::ValidatorSimulator sim;

  // The secret is URL-safe base64, which has no slash, so the last slash in the link is always the
  // one before it.
  static std::string secret_of(const StartedEnrollment& started) {
    const auto url = started.enrollment_url.view();
    return std::string(url.substr(url.rfind('/') + 1));
  }
  // A started and claimed ceremony: (enrollment id, browser token).
  std::pair<std::string, std::string> claimed() {
    // Needs a slot without a running ceremony: start() would return none otherwise, and the result
    // is dereferenced unchecked.
    auto started = *state.start("https://remote.example");
    auto claim = *state.consume_bootstrap(secret_of(started));
    return {started.enrollment_id, std::string(claim.token.view())};
  }
};

// Both trailing slashes of the origin must go, or the link would hold an empty path segment. The
// id comes from 16 random bytes and the secret from 32, hence 22 and 43 characters.
TEST_F(Enrollment, StartLinkAndFreshStatus) {
  auto started = state.start("https://remote.example//");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->enrollment_id.size(), 22u);
  EXPECT_EQ(started->expires_in, 300u);
  const auto url = started->enrollment_url.view();
  EXPECT_TRUE(url.starts_with("https://remote.example/validator/enroll/")) << url;
  EXPECT_EQ(secret_of(*started).size(), 43u);
  EXPECT_EQ(state.desktop_status(started->enrollment_id)->to_json().dump(),
            R"({"enrollment_id":")" + started->enrollment_id +
                R"(","state":"waiting_for_browser","expires_in":300})");
  EXPECT_FALSE(state.desktop_status("other"));

  // One ceremony at a time, until it expires; then the old link is dead.
  EXPECT_FALSE(state.start("https://remote.example"));
  // Lands exactly on the deadline, which already counts as expired.
  now += std::chrono::seconds(300);
  auto next = state.start("https://remote.example");
  ASSERT_TRUE(next);
  EXPECT_FALSE(state.consume_bootstrap(secret_of(*started)));
  EXPECT_TRUE(state.consume_bootstrap(secret_of(*next)));
}

TEST_F(Enrollment, LinkWorksOnceAndTheFirstBrowserKeepsIt) {
  auto started = *state.start("https://remote.example");
  auto first = state.consume_bootstrap(secret_of(started));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->remaining_secs, 300u);
  EXPECT_FALSE(state.consume_bootstrap(secret_of(started)));
  EXPECT_FALSE(state.consume_bootstrap("wrong"));
  EXPECT_TRUE(state.browser_authorized(first->token.view()));
  EXPECT_FALSE(state.browser_authorized("another"));
  // Opening the link alone does not change the state; only a submitted key does.
  EXPECT_EQ(state.browser_status(first->token.view())->state, "waiting_for_browser");
}

// Each refusal must leave the ceremony without a candidate, so the accepted submission after the
// loop is still the first one and its label is the one kept.
TEST_F(Enrollment, CandidateRefusals) {
  auto [id, token] = claimed();
  Ed25519PublicKey small_order{};
  small_order[0] = 1;  // the neutral point
  // The escaped literals in this table are split because "c" and "d" are hex digits and would be
  // read as part of the escape before them.
  struct Case {
    const char* name;
    std::string token;
    Ed25519PublicKey key;
    std::optional<std::string> label;
    SubmitCandidateError error;
  } cases[] = {
      {"small-order key", token, small_order, std::nullopt, SubmitCandidateError::InvalidCandidate},
      {"81-byte label", token, sim.public_key(), std::string(81, 'a'),
       SubmitCandidateError::InvalidCandidate},
      {"tab inside", token, sim.public_key(), "ab\tcd", SubmitCandidateError::InvalidCandidate},
      {"escape inside", token, sim.public_key(),
       "ab\x1b"
       "cd",
       SubmitCandidateError::InvalidCandidate},
      {"C1 control", token, sim.public_key(),
       "ab\xc2\x85"
       "cd",
       SubmitCandidateError::InvalidCandidate},
      {"unclaimed token", "nobody", sim.public_key(), std::nullopt, SubmitCandidateError::NotAuthorized},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> label;
    if (c.label) label = *c.label;
    auto r = state.submit_candidate(c.token, c.key, label);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // The label is 84 bytes as sent but exactly 80 once the outer blanks are trimmed, so it passes.
  // The tab is harmless here because it stands at the end, not inside.
  auto ok = state.submit_candidate(token, sim.public_key(), "  " + std::string(80, 'b') + "\t ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state, "candidate_ready");
  EXPECT_EQ(ok->display_label, std::string(80, 'b'));
  EXPECT_EQ(ok->candidate_fingerprint, key_fingerprint(sim.public_key()));
  // The same key is accepted again, and the new label does not replace the stored one.
  auto same = state.submit_candidate(token, sim.public_key(), "other label");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->display_label, std::string(80, 'b'));
  testkit::ValidatorSimulator other;
  EXPECT_EQ(state.submit_candidate(token, other.public_key(), std::nullopt).error(),
            SubmitCandidateError::CandidateConflict);
}

TEST_F(Enrollment, BlankLabelIsNoLabel) {
  auto [id, token] = claimed();
  auto ok = state.submit_candidate(token, sim.public_key(), "   ");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->display_label);
  // The four keys are the three fixed ones and the fingerprint; a missing label is left out of the
  // JSON, not written as null.
  EXPECT_EQ(ok->to_json().size(), 4u);
}

TEST_F(Enrollment, CancelRules) {
  // A claimed link without a key does not protect the ceremony.
  auto [id, token] = claimed();
  EXPECT_TRUE(state.cancel_unclaimed());
  EXPECT_FALSE(state.desktop_status(id));
  EXPECT_TRUE(state.cancel_unclaimed());  // nothing left: success

  auto [id2, token2] = claimed();
  ASSERT_TRUE(state.submit_candidate(token2, sim.public_key(), std::nullopt));
  // The submitted key now protects the ceremony from cancel_unclaimed(), but not from cancel()
  // with its own id.
  EXPECT_FALSE(state.cancel_unclaimed());
  EXPECT_FALSE(state.cancel("other"));
  EXPECT_TRUE(state.cancel(id2));
  // Unlike cancel_unclaimed(), cancel() reports false when nothing is left to cancel.
  EXPECT_FALSE(state.cancel(id2));
}

TEST_F(Enrollment, CompletedCeremonyStaysReadableForAMinute) {
  auto [id, token] = claimed();
  ASSERT_TRUE(state.submit_candidate(token, sim.public_key(), "Phone"));
  // complete() is static and takes no lock, so it is called inside with_ceremony(), which holds
  // the lock and passes the same `now` that was used for the expiry check.
  state.with_ceremony([&](std::optional<Ceremony>& slot, EnrollmentClock::time_point at) {
    ValidatorEnrollmentState::complete(*slot, std::string(64, 'a'), at);
  });
  const auto status = *state.desktop_status(id);
  // The lifetime is now 60 seconds, and neither the fingerprint nor the label "Phone" appears,
  // since completion dropped the candidate.
  EXPECT_EQ(status.to_json().dump(), R"({"enrollment_id":")" + id +
                                         R"(","state":"completed","expires_in":60,"validator_id":")" +
                                         std::string(64, 'a') + R"("})");
  EXPECT_FALSE(state.cancel(id));
  EXPECT_FALSE(state.cancel_unclaimed());
  // A completed ceremony is replaced by a new start.
  now += std::chrono::seconds(59);
  EXPECT_TRUE(state.desktop_status(id));
  // 59 seconds after completion the status is still there; this last second reaches the deadline
  // and drops it.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(state.desktop_status(id));
}

}  // namespace
}  // namespace virelant::direct_access
