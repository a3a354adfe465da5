/*
 * Drives pairing, status, redemption and the validator list with time moved by hand. The fixture
 * installs a known code, issues an entrance authorization and keeps a now_ that is passed to the
 * calls, so expiry edges are tested to the second without sleeping. claim pairs and returns the id
 * and token; decide then sets the decision that redemption depends on.
 */
#include "server/direct_access/pending_connection.hpp"

#include <gtest/gtest.h>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/direct_access/entrance.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_pairing_code(state_.pairing, "123456");
    // The binding must be the digest of a token the store really issued, because redemption and
    // the validator list check it there.
    token_ = *authorizations_.issue();
    binding_ = base::sha256(token_);
    generation_ = base::new_uuid_v7();
  }

  http::Response pair(std::string_view code, std::string_view source = "198.51.100.1") {
    return pair_direct_access(state_, attempts_, make_address(source), code, binding_, list_, generation_,
                              now_);
  }

  // A claim made through pairing; its id and token.
  std::pair<std::string, std::string> claim(std::string_view source = "198.51.100.1") {
    // A successful pairing spends the code, so a test that makes several claims needs it installed
    // anew.
    install_pairing_code(state_.pairing, "123456");
    const auto answer = pair("123456", source);
    EXPECT_EQ(answer.status, 202);
    const auto body = nlohmann::json::parse(answer.body_text());
    return {body["pending_id"], body["pending_token"]};
  }

  // Sets status and decided together, since the redeem window opens only when both are there.
  void decide(std::string_view id, PendingState decision) {
    for (auto& c : list_.claims) {
      if (c.pending_id == id) {
        c.status = decision;
        c.decided = now_;
      }
    }
  }

  AppState state_;
  PairingAttempts attempts_;
  EntranceAuthorizationStore authorizations_;
  PendingConnections list_;
  std::string token_;
  base::Sha256Digest binding_{};
  base::Uuid generation_;
  PendingClock::time_point now_ = PendingClock::now();
};

TEST_F(PendingTest, RightCodeMakesOneClaimAndUsesTheCode) {
  logging::ScopedLogCapture capture;
  const auto answer = pair("123456");
  ASSERT_EQ(answer.status, 202);
  EXPECT_EQ(answer.headers.get("cache-control"), "no-store");
  const auto body = nlohmann::ordered_json::parse(answer.body_text());
  EXPECT_EQ(body.begin().key(), "status");
  EXPECT_EQ(body["status"], "pending_approval");
  EXPECT_EQ(body["expires_in"], 120);
  // 43 characters are 32 bytes in unpadded base64url: 256 bits at 6 per character, rounded up.
  EXPECT_EQ(body["pending_id"].get<std::string>().size(), 43u);
  EXPECT_EQ(body["pending_token"].get<std::string>().size(), 43u);
  EXPECT_TRUE(capture.contains("Direct Access pairing entered pending approval"));
  ASSERT_EQ(list_.claims.size(), 1u);
  EXPECT_EQ(list_.claims[0].token_digest, base::sha256(body["pending_token"].get<std::string>()));
  // The code is used: the same code again is the uniform 404.
  const auto again = pair("123456", "198.51.100.2");
  // The second source holds no claim, so only the spent code can explain the 404.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body_text(), "");
}

TEST_F(PendingTest, WrongCodesCountPerSource) {
  auto r = pair("000000");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body_text(), R"({"error":"Invalid pairing code","remaining_attempts":2})");
  EXPECT_EQ(pair("000000").status, 401);
  r = pair("000000");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body_text(), R"({"error":"Invalid pairing code","remaining_attempts":0})");
  // Blocked even with the right code, until 300 s after the third failure.
  now_ += 299s;
  // The limit is checked before the code, so this try does not spend it and the next source can
  // use it.
  EXPECT_EQ(pair("123456").body_text(), R"({"error":"Pairing unavailable"})");
  EXPECT_EQ(pair("123456", "198.51.100.9").status, 202);  // another source is not blocked
  // 299 s plus 1 s reaches the reset time exactly, which already counts as over.
  now_ += 1s;
  // Taken only after the last pair call, because pair_direct_access locks this same non-recursive
  // mutex.
  std::lock_guard lock(attempts_.mutex);
  EXPECT_EQ(attempts_.remaining(make_address("198.51.100.1"), now_), 3u);
}

TEST_F(PendingTest, QuietSourceRecoversAndGlobalLimitBlocksEveryone) {
  pair("000000");
  pair("000000");
  {
    std::lock_guard lock(attempts_.mutex);
    // Two failures do not restart the window, so it still runs from the first one. The earlier
    // time must be asked first, since remaining deletes what has expired.
    EXPECT_EQ(attempts_.remaining(make_address("198.51.100.1"), now_ + 299s), 1u);
    EXPECT_EQ(attempts_.remaining(make_address("198.51.100.1"), now_ + 300s), 3u);
  }
  PairingAttempts global;
  std::lock_guard lock(global.mutex);
  // Spread over 250 addresses, none gets more than 2 failures, so only the global limit of 300 can
  // explain the 0 below.
  for (int i = 0; i < 300; ++i)
    global.record_failure(make_address("10.0.0." + std::to_string(i % 250)), now_);
  EXPECT_EQ(global.remaining(make_address("192.0.2.1"), now_ + 10s), 0u);
  EXPECT_EQ(global.remaining(make_address("192.0.2.1"), now_ + 300s), 3u);
}

TEST_F(PendingTest, OneClaimPerSourceAndAtMost32) {
  claim("198.51.100.1");
  // With a fresh code in place, the 404 comes from the claim this source already has.
  install_pairing_code(state_.pairing, "123456");
  EXPECT_EQ(pair("123456", "198.51.100.1").status, 404);
  // Sources 2 to 32 add 31 claims to the first, which fills the list.
  for (int i = 2; i <= 32; ++i) claim("198.51.100." + std::to_string(i));
  install_pairing_code(state_.pairing, "123456");
  EXPECT_EQ(pair("123456", "198.51.100.200").status, 404);
  // Dead claims are pruned before a new one is made.
  now_ += 121s;
  // All 32 claims expired at 120 s, so at 121 s the new one is left alone in the list.
  claim("198.51.100.200");
  EXPECT_EQ(list_.claims.size(), 1u);
}

TEST_F(PendingTest, StatusLifecycle) {
  const auto [id, token] = claim();
  // Each of these three calls has one wrong value among right ones, so each check is tested by
  // itself.
  EXPECT_EQ(list_.status(id, "wrong", binding_, generation_, now_), std::nullopt);
  EXPECT_EQ(list_.status(id, token, base::sha256("other cookie"), generation_, now_), std::nullopt);
  EXPECT_EQ(list_.status(id, token, binding_, base::new_uuid_v7(), now_), std::nullopt);
  auto s = list_.status(id, token, binding_, generation_, now_ + 20s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->to_json().dump(), R"({"status":"pending","expires_in":100})");
  decide(id, PendingState::Denied);
  EXPECT_EQ(list_.status(id, token, binding_, generation_, now_ + 30s)->status, "denied");
  const auto expired = list_.status(id, token, binding_, generation_, now_ + 120s);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_TRUE(list_.claims.empty());
}

TEST_F(PendingTest, RedeemWithinTheWindowGivesOneSession) {
  const auto [id, token] = claim();
  EXPECT_EQ(list_.redeem_approved(id, token, binding_, generation_, now_, state_, authorizations_).kind,
            RedeemOutcome::Kind::Rejected);  // still pending
  now_ += 100s;
  decide(id, PendingState::Allowed);
  now_ += 30s;  // past the claim's own expiry, inside the redeem window
  const auto first = list_.redeem_approved(id, token, binding_, generation_, now_, state_, authorizations_);
  ASSERT_EQ(first.kind, RedeemOutcome::Kind::Created);
  EXPECT_TRUE(validate_session(first.session_token, state_));
  const auto second = list_.redeem_approved(id, token, binding_, generation_, now_, state_, authorizations_);
  EXPECT_EQ(second.kind, RedeemOutcome::Kind::Replayed);
  EXPECT_EQ(second.session_token, first.session_token);
  EXPECT_EQ(list_.status(id, token, binding_, generation_, now_)->status, "approved");
  EXPECT_EQ(list_.redeem_approved(id, "bad", binding_, generation_, now_, state_, authorizations_).kind,
            RedeemOutcome::Kind::Rejected);
  now_ += 30s;  // 60 s after the decision
  // At 160 s the window, open since 100 s, has just closed. Redemption refuses but leaves the
  // claim in place; the status call below removes it.
  EXPECT_EQ(list_.redeem_approved(id, token, binding_, generation_, now_, state_, authorizations_).kind,
            RedeemOutcome::Kind::Rejected);
  EXPECT_EQ(list_.status(id, token, binding_, generation_, now_)->status, "expired");
  EXPECT_TRUE(list_.claims.empty());
}

TEST_F(PendingTest, RedeemNeedsALiveEntranceAuthorization) {
  const auto [id, token] = claim();
  decide(id, PendingState::Allowed);
  // Id, token, binding and generation still match; only the store has forgotten the authorization.
  authorizations_.clear();
  EXPECT_EQ(list_.redeem_approved(id, token, binding_, generation_, now_, state_, authorizations_).kind,
            RedeemOutcome::Kind::Rejected);
}

TEST_F(PendingTest, ValidatorListShowsLivePendingClaims) {
  const auto a = claim("198.51.100.1");
  const auto b = claim("2001:db8::5");
  const auto c = claim("198.51.100.3");
  decide(c.first, PendingState::Denied);
  auto list = list_.validator_list(generation_, now_ + 10s, authorizations_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].to_json().dump(),
            R"({"pending_id":")" + a.first + R"(","source_peer":"198.51.100.1","expires_in":110})");
  EXPECT_EQ(list[1].source_peer, "2001:db8::5");
  EXPECT_TRUE(list_.validator_list(base::new_uuid_v7(), now_, authorizations_).empty());
  // 120 s is the first moment at which these claims count as expired.
  EXPECT_TRUE(list_.validator_list(generation_, now_ + 120s, authorizations_).empty());
}

TEST_F(PendingTest, StatusRemovesARedeemedClaimOnceItsWindowCloses) {
  const auto [id, token] = claim();
  // Decided at 0 s, the window closes at 60 s, well before the claim's own expiry at 120 s, so the
  // window alone must end it.
  decide(id, PendingState::Allowed);
  ASSERT_EQ(list_.redeem_approved(id, token, binding_, generation_, now_, state_, authorizations_).kind,
            RedeemOutcome::Kind::Created);
  // The status route removes it once the window has closed; nothing is left.
  EXPECT_EQ(list_.status(id, token, binding_, generation_, now_ + 60s)->status, "expired");
  EXPECT_TRUE(list_.claims.empty());
}

}  // namespace
}  // namespace virelant::direct_access
