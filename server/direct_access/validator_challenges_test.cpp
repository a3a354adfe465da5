/*
 * Tests the challenge state against a real store in a temporary folder, a simulated validator that
 * signs messages, and a clock moved by hand. The layout tests pin message sizes and byte offsets,
 * which the signing client depends on. The others check that challenges are single-use, bounded
 * and tied to their fields, and that the presence token ends by time, replacement or clearing.
 * Most flows issue a challenge, sign its message and confirm it with the nonce that came with it.
 */
#include "server/direct_access/validator_challenges.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/files.hpp"
#include "tests/support/validator_simulator.hpp"

namespace virelant::direct_access {
namespace {

// The fixed offsets below rest on this length; a longer target would shift each field after it.
constexpr std::string_view kChallengeTarget = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";  // 36 characters

// The returned clock captures `this`, so the object must stay in place and outlive the state that
// reads it. The two times are independent: moving `mono` expires entries without changing the
// expiry written into messages.
struct FakeClock {
  ValidatorClockPoint mono{std::chrono::hours(1)};
  std::uint64_t unix = 1'800'000'000;
  ValidatorClock clock() {
    return {[this] { return mono; }, [this] { return unix; }};
  }
};

std::uint32_t le32(const std::vector<std::uint8_t>& m, std::size_t at) {
  // The top byte is widened to unsigned before the shift, since shifting it as an int could reach
  // the sign bit.
  return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (std::uint32_t(m[at + 3]) << 24);
}
std::uint64_t le64(const std::vector<std::uint8_t>& m, std::size_t at) {
  std::uint64_t v = 0;
  // Goes from the highest byte down, so each step makes room for the next lower one.
  for (int i = 7; i >= 0; --i) v = (v << 8) | m[at + i];
  return v;
}
// Copies 32 bytes from `at`; the caller must make sure that many remain.
ChallengeNonce nonce_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  ChallengeNonce n{};
  std::memcpy(n.data(), m.data() + at, n.size());
  return n;
}

class ValidatorChallenges : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<ValidatorStore>(dir / "validator.json");
    ASSERT_TRUE(store->enroll(sim.public_key(), "Phone"));
    state = std::make_unique<TrustedValidatorState>(store, clock.clock());
  }
  std::string validator_id() const { return *store->validator_id(); }
  // Runs a whole presence round. The nonce starts 40 bytes from the end, 32 of its own plus 8 of
  // expiry, which is 147 in a 187-byte message. Each call replaces the authority of the one
  // before.
  std::string presence_token() {
    auto m = *state->issue_challenge(kChallengeTarget);
    auto cap = state->confirm_presence(nonce_at(m, m.size() - 40), sim.sign(m));
    EXPECT_TRUE(cap);
    return std::string(cap->token());
  }

  // Members are destroyed in reverse order, so the state goes before the store and clock it uses,
  // and the folder goes last.
  testkit::TempDir dir = testkit::temp_dir("validator-challenges");
  testkit::ValidatorSimulator sim;
  FakeClock clock;
  std::shared_ptr<ValidatorStore> store;
  std::unique_ptr<TrustedValidatorState> state;
};

TEST_F(ValidatorChallenges, PresenceMessageLayoutAndSimulatorSignatureAccepted) {
  const auto m = *state->issue_challenge(kChallengeTarget);
  // 38 label + 1 zero + 4 + 36 target + 4 + 64 validator id + 32 nonce + 8 expiry = 187.
  ASSERT_EQ(m.size(), 187u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 38), kPresenceLabel);
  EXPECT_EQ(m[38], 0);
  EXPECT_EQ(le32(m, 39), 36u);
  EXPECT_EQ(std::string(m.begin() + 43, m.begin() + 79), kChallengeTarget);
  EXPECT_EQ(le32(m, 79), 64u);
  EXPECT_EQ(std::string(m.begin() + 83, m.begin() + 147), validator_id());
  EXPECT_EQ(le64(m, 179), clock.unix + 30);

  auto cap = state->confirm_presence(nonce_at(m, 147), sim.sign(m));
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->token().size(), 43u);
  EXPECT_TRUE(state->require_live_validator(cap->token()));
  EXPECT_FALSE(state->require_live_validator("other"));
  // Single use: the same answer again finds nothing.
  auto again = state->confirm_presence(nonce_at(m, 147), sim.sign(m));
  ASSERT_FALSE(again);
  EXPECT_EQ(presence_route_refusal(again.error()).error, "Challenge invalid or expired");
  EXPECT_EQ(presence_route_refusal(again.error()).status, 400);
}

TEST_F(ValidatorChallenges, WrongSignatureBurnsTheChallenge) {
  const auto m = *state->issue_challenge(kChallengeTarget);
  testkit::ValidatorSimulator stranger;
  auto bad = state->confirm_presence(nonce_at(m, 147), stranger.sign(m));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), PresenceError::SignatureFailed);
  EXPECT_EQ(presence_error_text(bad.error()), "signature verification failed");
  EXPECT_EQ(presence_route_refusal(bad.error()).error, "Signature verification failed");
  EXPECT_EQ(presence_route_refusal(bad.error()).status, 401);
  // The right signature now comes too late: the stranger's attempt already took the entry out.
  auto good = state->confirm_presence(nonce_at(m, 147), sim.sign(m));
  ASSERT_FALSE(good);
  EXPECT_EQ(presence_error_text(good.error()), "challenge not found or expired");
}

TEST_F(ValidatorChallenges, ExpiryBoundAndNoValidator) {
  auto m = *state->issue_challenge(kChallengeTarget);
  // Exactly 30 seconds is already too late, because an entry whose deadline equals the current
  // time is pruned.
  clock.mono += std::chrono::seconds(30);
  EXPECT_EQ(state->confirm_presence(nonce_at(m, 147), sim.sign(m)).error(), PresenceError::ChallengeNotFound);

  const auto oldest = *state->issue_challenge(kChallengeTarget);
  // With `oldest` this makes 65 challenges for 64 places, so the first is pushed out. The clock
  // stands still here, so the refusal comes from the bound and not from age.
  for (int i = 0; i < 64; ++i) state->issue_challenge(kChallengeTarget);
  EXPECT_EQ(state->presence_challenges(), 64u);
  EXPECT_EQ(state->confirm_presence(nonce_at(oldest, 147), sim.sign(oldest)).error(),
            PresenceError::ChallengeNotFound);

  ASSERT_TRUE(store->remove());
  EXPECT_FALSE(state->issue_challenge(kChallengeTarget));
  // Enrollment is checked before the list is searched, so the error is NoValidator although this
  // challenge is long gone.
  auto none = state->confirm_presence(nonce_at(m, 147), sim.sign(m));
  EXPECT_EQ(presence_error_text(none.error()), "no validator enrolled");
  EXPECT_EQ(presence_route_refusal(none.error()).status, 404);
  EXPECT_EQ(presence_route_refusal(none.error()).error, "No validator enrolled");
}

TEST_F(ValidatorChallenges, PresenceTokenLifetimeAndReplacement) {
  const auto first = presence_token();
  clock.mono += std::chrono::seconds(29);
  EXPECT_TRUE(state->require_live_validator(first));
  // The first token still has a second left, so its refusal below comes from being replaced.
  const auto second = presence_token();
  EXPECT_FALSE(state->require_live_validator(first));
  EXPECT_TRUE(state->require_live_validator(second));
  clock.mono += std::chrono::seconds(30);
  EXPECT_FALSE(state->require_live_validator(second));

  const auto third = presence_token();
  testkit::ValidatorSimulator successor;
  // No time passes here: the third token is refused because the stored validator id no longer
  // matches the one it was granted to.
  ASSERT_TRUE(store->replace(successor.public_key(), std::nullopt));
  EXPECT_FALSE(state->require_live_validator(third));
}

TEST_F(ValidatorChallenges, DecisionMessageAndBindings) {
  const auto token = presence_token();
  const std::string pending_id(43, 'p');
  const std::array<std::uint8_t, 16> generation{1, 2, 3};
  auto issue = [&] {
    return *state->issue_decision_challenge(token, kChallengeTarget, generation, pending_id, true);
  };
  auto c = issue();
  // The first 147 bytes follow the presence layout; then 32 token digest + 16 generation + 4 + 43
  // pending id + 1 decision + 32 nonce + 8 expiry = 283.
  ASSERT_EQ(c.message.size(), 283u);
  EXPECT_EQ(std::string(c.message.begin(), c.message.begin() + 38), kDecisionLabel);
  EXPECT_EQ(c.message[242], 1);  // decision byte before the nonce and expiry
  EXPECT_EQ(nonce_at(c.message, 243), c.nonce);

  const std::array<std::uint8_t, 16> other_generation{9};
  struct Case {
    const char* name;
    std::string token;
    std::array<std::uint8_t, 16> generation;
    std::string pending_id;
    bool approve;
  } cases[] = {
      {"deny instead of allow", token, generation, pending_id, false},
      {"other pending id", token, generation, std::string(43, 'q'), true},
      {"other presence token", "another-token", generation, pending_id, true},
      {"generation changed", token, other_generation, pending_id, true},
  };
  // Each case changes one bound field while nonce and signature stay right. The misses leave the
  // entry in the list, which is why the correct call after the loop still succeeds.
  for (const auto& k : cases) {
    auto r =
        state->confirm_decision(k.token, k.generation, k.pending_id, k.approve, c.nonce, sim.sign(c.message));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), PresenceError::ChallengeNotFound) << k.name;
  }
  EXPECT_TRUE(state->confirm_decision(token, generation, pending_id, true, c.nonce, sim.sign(c.message)));
  EXPECT_EQ(
      state->confirm_decision(token, generation, pending_id, true, c.nonce, sim.sign(c.message)).error(),
      PresenceError::ChallengeNotFound);

  auto d = issue();
  // The fields and nonce match `d`, but the signature covers the message of `c`, so the entry is
  // found and the signature check is what refuses it.
  auto bad = state->confirm_decision(token, generation, pending_id, true, d.nonce, sim.sign(c.message));
  EXPECT_EQ(bad.error(), PresenceError::SignatureFailed);
}

TEST_F(ValidatorChallenges, LifecycleMessageAndBindings) {
  testkit::ValidatorSimulator candidate;
  auto c = *state->issue_lifecycle_challenge("session-a", kChallengeTarget, true, candidate.public_key());
  // The label is one byte longer than the others, so the texts end at 148. Then come 32 session
  // digest + 32 key digest + 1 action + 32 candidate + 32 nonce + 8 expiry = 285.
  ASSERT_EQ(c.message.size(), 285u);
  EXPECT_EQ(std::string(c.message.begin(), c.message.begin() + 39), kLifecycleLabel);
  const auto key_digest = base::sha256(std::span<const std::uint8_t>(sim.public_key()));
  EXPECT_TRUE(std::equal(key_digest.begin(), key_digest.end(), c.message.begin() + 180));
  EXPECT_EQ(c.message[212], 1);
  EXPECT_TRUE(
      std::equal(candidate.public_key().begin(), candidate.public_key().end(), c.message.begin() + 213));
  EXPECT_EQ(state->confirm_lifecycle("session-b", true, candidate.public_key(), c.nonce, sim.sign(c.message))
                .error(),
            PresenceError::ChallengeNotFound);
  EXPECT_TRUE(
      state->confirm_lifecycle("session-a", true, candidate.public_key(), c.nonce, sim.sign(c.message)));

  const Ed25519PublicKey zeros{};
  auto d = *state->issue_lifecycle_challenge("session-a", kChallengeTarget, false, zeros);
  EXPECT_EQ(d.message[212], 2);
  EXPECT_TRUE(std::all_of(d.message.begin() + 213, d.message.begin() + 245, [](auto b) { return b == 0; }));
  // A delete is bound to its candidate too: another key finds nothing, and the challenge remains
  // for the matching call below.
  EXPECT_EQ(state->confirm_lifecycle("session-a", false, candidate.public_key(), d.nonce, sim.sign(d.message))
                .error(),
            PresenceError::ChallengeNotFound);
  EXPECT_TRUE(state->confirm_lifecycle("session-a", false, zeros, d.nonce, sim.sign(d.message)));
}

TEST_F(ValidatorChallenges, ClearRuntimeAuthorityEmptiesEverything) {
  const auto token = presence_token();
  const auto m = *state->issue_challenge(kChallengeTarget);
  state->clear_runtime_authority();
  EXPECT_FALSE(state->require_live_validator(token));
  // The validator is still enrolled, so the error is ChallengeNotFound: the list was emptied, not
  // the store.
  EXPECT_EQ(state->confirm_presence(nonce_at(m, 147), sim.sign(m)).error(), PresenceError::ChallengeNotFound);
}

TEST(ValidatorSignature, StrictVerificationRefusesSmallOrderKey) {
  testkit::ValidatorSimulator sim;
  const std::vector<std::uint8_t> message{1, 2, 3};
  EXPECT_TRUE(verify_ed25519(message, sim.sign(message), sim.public_key()));
  // With the neutral point as key and as R, and S = 0, the equation S*B = R + h*A holds for every
  // message, so the refusal has to come from the small-order checks.
  Ed25519PublicKey identity{};
  identity[0] = 1;  // the neutral point, of order 1
  Ed25519Signature sig{};
  sig[0] = 1;  // R = neutral point, S = 0: accepted by a lax verifier
  EXPECT_FALSE(verify_ed25519(message, sig, identity));
}

}  // namespace
}  // namespace virelant::direct_access
