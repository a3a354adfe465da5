/*
 * Pins how the account client turns HTTP answers into results, by running it against a scripted
 * account service. The fixture starts one service and one client per test; a test scripts the
 * answer for a path, drives one client coroutine to its end, then checks the result and the
 * requests the service recorded. The script has to be set before the call it serves. Origin and
 * secret validation are tested as plain functions, without the service.
 */
#include "apps/desktop/account/account_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/mock_account_service.hpp"

namespace virelant::desktop_login::client_test {
namespace {

using testkit::MockAccountService;
using testkit::MockAnswer;

// The comma expression runs the CA set-up while this constant is initialised, ahead of the tests,
// and yields true. Nothing reads the constant, hence maybe_unused.
[[maybe_unused]] const bool kTrustsTestCa = (testkit::install_test_ca_environment(), true);

// Gives the task an io_context of its own. io.run() returns once the task has finished, so
// future.get() does not wait; it hands over the value or rethrows what the coroutine threw.
// Temporaries in the caller's expression live until run() returns, so string_view arguments stay
// valid throughout.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// 43 characters of unpadded base64url carry 258 bits: the 256 of the 32 bytes and two spare bits,
// which must be zero in the canonical form.
constexpr std::string_view kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes
constexpr std::string_view kTransaction = "0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";
constexpr std::string_view kUserId = "0190a4b2-7c3d-7e4f-8a1b-000000000001";

// The defaults make the accepted answer. `extra` lands just before the closing brace, so it has to
// bring its own leading comma.
std::string start_body(std::string_view transaction = kTransaction, std::uint64_t expires = 600,
                       std::uint64_t interval = 3, std::string extra = {}) {
  return R"({"transaction_id":")" + std::string(transaction) + R"(","poll_token":")" + std::string(kToken) +
         R"(","expires_in_seconds":)" + std::to_string(expires) + R"(,"poll_interval_seconds":)" +
         std::to_string(interval) + extra + "}";
}

// Pads a JSON text with trailing white space to exactly `size` bytes.
std::string padded(std::string body, std::size_t size) {
  // resize() would cut a longer body instead of padding it, so `size` must be at least the body's
  // length.
  body.resize(size, ' ');
  return body;
}

// Exactly the two keys a user object may have; the session cases show that a third one is refused.
std::string user_body(std::string_view id = kUserId) {
  return R"({"id":")" + std::string(id) + R"(","email":"owner@example.com"})";
}

// mock_ is declared before client_, so the client is destroyed first, while its service still
// stands. Both are optional because they come from factories that can fail.
class AccountClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MockAccountService::start();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests may
    // dereference mock_ and client_ without checking them.
    ASSERT_TRUE(started) << started.error();
    mock_.emplace(std::move(*started));
    auto made = AccountClient::create(mock_->origin());
    ASSERT_TRUE(made);
    client_.emplace(std::move(*made));
  }

  // Stands in for what a successful start returns, so poll and exchange can be tested without a
  // start request. The verifier text reappears in the expected poll body.
  Attempt attempt() const {
    return Attempt{base::ZeroizingString(std::string_view("verifier-text")), base::ZeroizingString(kToken),
                   std::chrono::steady_clock::now(), *base::parse_uuid(kTransaction)};
  }

  std::optional<MockAccountService> mock_;
  std::optional<AccountClient> client_;
};

TEST(ValidateApiOrigin, AcceptsOnlyBareHttpsOriginsAndLoopbackHttpWhereAllowed) {
  struct Case {
    std::string_view origin;
    bool strict;      // without plain http
    bool permissive;  // with plain http
  };
  // The trailing slash is optional and a port is allowed, while a path, user info, query or
  // fragment is refused. Plain http passes only in permissive mode and only for loopback: the 127
  // block, localhost and ::1. A private network address does not count as loopback.
  const Case cases[] = {
      {"https://accounts.example.com/", true, true},
      {"https://accounts.example.com", true, true},
      {"https://accounts.example.com:8443/", true, true},
      {"https://accounts.example.com/api/", false, false},
      {"https://user@accounts.example.com/", false, false},
      {"https://user:pw@accounts.example.com/", false, false},
      {"https://accounts.example.com/?q=1", false, false},
      {"https://accounts.example.com/#top", false, false},
      {"ftp://accounts.example.com/", false, false},
      {"http://127.0.0.1:19827/", false, true},
      {"http://127.9.8.7/", false, true},
      {"http://localhost:8080/", false, true},
      {"http://[::1]:8080/", false, true},
      {"http://accounts.example.com/", false, false},
      {"http://10.0.0.1/", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(validate_api_origin(c.origin, false).has_value(), c.strict);
    EXPECT_EQ(validate_api_origin(c.origin, true).has_value(), c.permissive);
  }
  // This origin passes the permissive check above, so the refusal shows that create() applies the
  // strict one.
  EXPECT_FALSE(AccountClient::create("http://127.0.0.1:19827/"))
      << "never plain http for the account service";
}

TEST(CanonicalSecret, TakesOnly43CharacterCanonicalBase64Url) {
  EXPECT_TRUE(canonical_secret(kToken));
  EXPECT_FALSE(canonical_secret(kToken.substr(0, 42)));
  EXPECT_FALSE(canonical_secret(std::string(kToken) + "A"));
  // The last character changes from 8 (value 60, binary 111100) to 9 (61, binary 111101), which
  // sets a spare bit.
  EXPECT_FALSE(canonical_secret("AALSLaSXIbhLJXfBDJ7HSrPFQyFSDZQAUYtwAsjfRb7"))
      << "non-zero trailing bits are not canonical";
  // '+' belongs to the standard base64 alphabet; base64url has '-' in its place.
  EXPECT_FALSE(canonical_secret("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+"));
}

TEST_F(AccountClientTest, StartAnswers) {
  struct Case {
    std::string name;
    MockAnswer answer;
    std::string_view error;  // empty: an attempt
  };
  // The size limit includes 2048 bytes. The repeated key carries the same valid value, so it is
  // the repetition that is refused; a lenient JSON parser would quietly keep one of the two. 601
  // and 2 lie just outside the accepted ranges. Only a 400 is put down to the address.
  std::vector<Case> cases = {
      {"accepted", {202, start_body()}, ""},
      {"2048 bytes", {202, padded(start_body(), 2048)}, ""},
      {"2049 bytes", {202, padded(start_body(), 2049)}, "unavailable"},
      {"extra key", {202, start_body(kTransaction, 600, 3, R"(,"x":1)")}, "unavailable"},
      {"repeated key",
       {202, start_body(kTransaction, 600, 3, R"(,"poll_interval_seconds":3)")},
       "unavailable"},
      {"expires 601", {202, start_body(kTransaction, 601)}, "unavailable"},
      {"interval 2", {202, start_body(kTransaction, 600, 2)}, "unavailable"},
      {"upper-case id", {202, start_body("0190A4B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B")}, "unavailable"},
      {"200", {200, start_body()}, "unavailable"},
      {"400", {400, ""}, "invalid_email"},
      {"500", {500, ""}, "unavailable"},
      {"302", {302, "", {{"Location", "/elsewhere"}}}, "unavailable"},
      {"closed", {0, "", {}, 0, true}, "unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock_->script("/api/auth/desktop/start", {c.answer});
    auto result =
        run(client_->start("owner@example.com", "challenge", base::ZeroizingString(std::string_view("v")),
                           std::chrono::steady_clock::now()));
    EXPECT_EQ(result.error, c.error);
    // An attempt and an error word exclude each other.
    EXPECT_EQ(result.attempt.has_value(), c.error.empty());
    if (result.attempt) {
      EXPECT_EQ(result.attempt->transaction_id.to_string(), kTransaction);
      EXPECT_EQ(result.attempt->poll_token.view(), kToken);
    }
  }
  EXPECT_TRUE(mock_->requests("/elsewhere").empty()) << "a redirect is never followed";
  const auto sent = mock_->requests("/api/auth/desktop/start").front();
  EXPECT_EQ(sent.method, "POST");
  // Compared as text, so key order and spacing are pinned too.
  EXPECT_EQ(sent.body, R"({"email":"owner@example.com","verifier_challenge":"challenge"})");
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
}

TEST_F(AccountClientTest, PollAnswersByStatusAndWord) {
  struct Case {
    MockAnswer answer;
    PollAnswer expected;
  };
  // Status and word must agree: 202 goes with pending and 200 with approved, and a crossed pair is
  // unavailable. For 410 and 401 the status alone decides, whatever the body says.
  const Case cases[] = {
      {{202, R"({"status":"pending"})"}, PollAnswer::Pending},
      {{200, R"({"status":"approved"})"}, PollAnswer::Approved},
      {{200, R"({"status":"pending"})"}, PollAnswer::Unavailable},
      {{202, R"({"status":"approved"})"}, PollAnswer::Unavailable},
      {{202, R"({"status":"pending","x":1})"}, PollAnswer::Unavailable},
      {{200, padded(R"({"status":"approved"})", 2049)}, PollAnswer::Unavailable},
      {{410, "anything at all"}, PollAnswer::Expired},
      {{401, ""}, PollAnswer::Invalid},
      {{503, ""}, PollAnswer::Unavailable},
      {{0, "", {}, 0, true}, PollAnswer::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    mock_->script("/api/auth/desktop/poll", {c.answer});
    EXPECT_EQ(run(client_->poll(attempt())), c.expected);
  }
  const auto sent = mock_->requests("/api/auth/desktop/poll").front();
  EXPECT_EQ(sent.body, R"({"transaction_id":")" + std::string(kTransaction) + R"(","poll_token":")" +
                           std::string(kToken) + R"(","verifier":"verifier-text"})");
}

TEST_F(AccountClientTest, SessionExchangeAnswers) {
  const std::string good = R"({"session_token":")" + std::string(kToken) + R"(","user":)" + user_body() + "}";
  struct Case {
    MockAnswer answer;
    std::string_view error;
  };
  // Here 401 and 410 both become "invalid", while the poll keeps them apart as Invalid and
  // Expired. A malformed token, an id that is no UUID and an extra user key each spoil a 200.
  const Case cases[] = {
      {{200, good}, ""},
      {{200, R"({"session_token":"short","user":)" + user_body() + "}"}, "unavailable"},
      {{200, R"({"session_token":")" + std::string(kToken) + R"(","user":{"id":"x","email":"e"}})"},
       "unavailable"},
      {{200, R"({"session_token":")" + std::string(kToken) + R"(","user":{"id":")" + std::string(kUserId) +
                 R"(","email":"e","name":"n"}})"},
       "unavailable"},
      {{401, ""}, "invalid"},
      {{410, ""}, "invalid"},
      {{503, ""}, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    mock_->script("/api/auth/desktop/session", {c.answer});
    auto result = run(client_->exchange(attempt()));
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.session.has_value(), c.error.empty());
    if (result.session) {
      EXPECT_EQ(result.session->token.view(), kToken);
      EXPECT_EQ(result.session->user.id.to_string(), kUserId);
      EXPECT_EQ(result.session->user.email, "owner@example.com");
    }
  }
}

TEST_F(AccountClientTest, MeAndRevokeCarryTheBearerAndMapTheirAnswers) {
  struct MeCase {
    MockAnswer answer;
    MeOutcome expected;
  };
  // Only a 401 says the token is refused. A 200 without the email counts as unavailable, so a
  // faulty answer is not mistaken for a lost session.
  const MeCase me_cases[] = {
      {{200, user_body()}, MeOutcome::User},
      {{200, R"({"id":")" + std::string(kUserId) + R"("})"}, MeOutcome::Unavailable},
      {{401, ""}, MeOutcome::Unauthorized},
      {{500, ""}, MeOutcome::Unavailable},
      {{302, "", {{"Location", "/elsewhere"}}}, MeOutcome::Unavailable},
  };
  for (const auto& c : me_cases) {
    SCOPED_TRACE(c.answer.body);
    mock_->script("/api/auth/desktop/me", {c.answer});
    EXPECT_EQ(run(client_->me(kToken)).outcome, c.expected);
  }
  struct RevokeCase {
    MockAnswer answer;
    bool revoked;
  };
  // A 401 counts as revoked because the service no longer accepts the token, so nothing is left to
  // end. An error, a redirect or a dropped connection confirms nothing.
  const RevokeCase revoke_cases[] = {
      {{204, ""}, true},
      {{401, ""}, true},
      {{500, ""}, false},
      {{302, "", {{"Location", "/elsewhere"}}}, false},
      {{0, "", {}, 0, true}, false},
  };
  for (const auto& c : revoke_cases) {
    mock_->script("/api/auth/desktop/logout", {c.answer});
    EXPECT_EQ(run(client_->revoke(kToken)), c.revoked) << c.answer.status;
  }
  EXPECT_TRUE(mock_->requests("/elsewhere").empty());
  // Walks the requests of both paths, so the bearer is checked on me and logout alike.
  for (const auto& r : mock_->requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer " + std::string(kToken));
  }
  EXPECT_EQ(mock_->requests("/api/auth/desktop/me").front().method, "GET");
  EXPECT_EQ(mock_->requests("/api/auth/desktop/logout").front().method, "POST");
}

TEST_F(AccountClientTest, AnswerLateBeyondTheTimeLimitCountsAsNoAnswer) {
  // The standard limit is 10 s; a service that answers after 11 s is unavailable.
  mock_->script("/api/auth/desktop/me", {{200, user_body(), {}, 11'000}});
  // Taken just before the call: finishing in under 11 s shows that the client gave up by itself at
  // its 10 s limit instead of waiting for the late answer.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(client_->me(kToken)).outcome, MeOutcome::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(11));
}

}  // namespace
}  // namespace virelant::desktop_login::client_test
