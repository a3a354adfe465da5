/*
 * Exercises the pairing and session routes in two ways: through a router built for the main
 * listener, so that body parsing and rate limits take part, and by calling the handlers directly
 * with a chosen security context or time. start() has to run first, because it sets the access
 * mode, installs the known code and builds the router over the AppState that the tests then
 * inspect. Results are read from response bodies, captured log lines and the state itself. Two
 * small substitutes provide the Admin roster and a live direct-access configuration.
 */
#include "server/core/pairing_api.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/core/sessions.hpp"
#include "server/http/testing.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

using namespace std::chrono_literals;
using request_security::RequestAuthority;
using request_security::RequestSecurityContext;

// Lies inside the range that new codes are drawn from, so a redraw could hit it; the loop in
// regenerate_pairing_code rules that out, which lets the Admin test demand a different code.
constexpr const char* kCode = "123456";

// Nobody is Admin but the holder of `admin`.
class PairingRoster final : public LiveRosterAccess {
 public:
  explicit PairingRoster(std::string admin_token) : admin(std::move(admin_token)) {}
  bool is_admin(std::string_view token) const override { return token == admin; }
  // Reports no idle sessions, so this roster does not end a session under test.
  std::vector<std::string> remove_idle_sessions(std::chrono::seconds) override { return {}; }
  void broadcast_presence() override {}
  std::string admin;
};

// A live direct-access configuration that accepts every binding and gives
// each client `attempts_left` direct-access pairing attempts.
class LiveGate final : public InactiveDirectAccessGate {
 public:
  LiveGate() : InactiveDirectAccessGate(true) {}
  EntranceAuthorization authorize_entrance(std::string_view) const override {
    return {true, EntranceBinding{}};
  }

  // Answers 202, a status that no other branch gives in these tests, so seeing it shows that the
  // gate was asked.
  std::optional<http::Response> pending_pair(AppState&, const EntranceBinding&,
                                             const boost::asio::ip::address&,
                                             std::string_view) const override {
    return http::Response::json_text(202, R"({"status":"pending_approval"})");
  }
  std::optional<http::Response> pending_pair_status(
      AppState&, const EntranceBinding&, const boost::asio::ip::address&,
      const std::function<http::Response(const AttemptsLeft&)>& answer) const override {
    // Hands over a callable instead of a number: attempts_left is read when the callback asks for
    // it, so a test can change the field between two status requests on the same gate.
    return answer([this] { return attempts_left; });
  }

  std::uint32_t attempts_left = 3;
};

class PairingApi : public ::testing::Test {
 protected:
  // Sets the mode, installs the matching code and builds the router. Local gets an empty code, the
  // other modes get kCode. A second call in the same test replaces the pairing state and the
  // router but keeps the same AppState object, so whatever start() does not set carries over.
  void start(AccessMode mode) {
    // Refusal warnings of an earlier test in this process are not repeats.
    logging::flush_client_lines();
    state_->access_mode = mode;
    state_->access_mode_label = std::string(access_mode_label(mode));
    // The code functions look at this flag and the direct-access condition, not at access_mode, so
    // the two have to be set together.
    state_->mode_requires_pairing = mode != AccessMode::Local;
    install_pairing_code(state_->pairing, mode == AccessMode::Local ? "" : kCode);
    // The web folder need not exist, since the tests here request only API routes.
    router_ = agent::build_router_for_ingress(state_, {}, "/nonexistent-web-folder", 1 << 20,
                                              request_security::RequestIngress::MainListener);
  }

  // Builds the body with nlohmann::json so that any test code, even the empty one, arrives as a
  // valid JSON string. `client` becomes the peer address, which is the one the rate limiter
  // remembers and its log line names.
  http::Response post_pair(const std::string& code, const char* client = "127.0.0.1") {
    return send(http::Request::make(http::Method::Post, "/api/pair", {{"content-type", "application/json"}},
                                    nlohmann::json{{"code", code}}.dump(),
                                    boost::asio::ip::make_address(client)));
  }
  http::Response get(const char* path, http::Headers headers = {}) {
    return send(http::Request::make(http::Method::Get, path, std::move(headers)));
  }
  http::Response post(const char* path, http::Headers headers = {}) {
    return send(http::Request::make(http::Method::Post, path, std::move(headers)));
  }
  // Dereferences router_, which is null until start() has run.
  http::Response send(http::Request request) { return http::testing::handle(*router_, std::move(request)); }

  static nlohmann::json json_of(const http::Response& r) { return nlohmann::json::parse(r.body_text()); }
  static std::string error_of(const http::Response& r) { return json_of(r).at("error").get<std::string>(); }
  static http::Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

  // Takes the pairing mutex, which is not recursive, so it must not be called while a test already
  // holds that lock.
  std::uint32_t failed_attempts() {
    std::lock_guard lock(state_->pairing.mutex);
    return state_->pairing.state.failed_attempts;
  }

  // Shared with the router, so a roster set after start() is seen by the next request. GoogleTest
  // creates a new fixture for each test, so sessions and counts do not leak from one test to the
  // next.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<const http::Router> router_;
};

// The headers that keep a code or token out of caches and Referer headers. Refusals are held to
// them as well as successes.
void expect_secret_policy(const http::Response& r) {
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  EXPECT_EQ(r.headers.get("pragma"), "no-cache");
  EXPECT_EQ(r.headers.get("referrer-policy"), "no-referrer");
}

// Follows one code from success to reuse. The order matters: the second post gets 410 only because
// the first one used the code up.
TEST_F(PairingApi, RightCodeGivesASessionOnce) {
  start(AccessMode::Tailscale);
  logging::ScopedLogCapture logs;

  const auto paired = post_pair(kCode);
  ASSERT_EQ(paired.status, 200);
  expect_secret_policy(paired);
  const auto body = json_of(paired);
  const std::string token = body.at("session_token");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(body.at("ttl_seconds"), state_->idle_session_lifetime_secs);
  // Offset 2 is right behind the opening brace and quote, so this holds only if session_token is
  // the first key. The parsed body could not show that, as nlohmann::json keeps its keys sorted.
  EXPECT_EQ(paired.body_text().find("session_token"), 2u) << "session_token comes first";
  EXPECT_TRUE(logs.contains("Pairing successful: session created (ttl=86400s)"));
  EXPECT_TRUE(state_->pre_auth_limiter->remembered(rate_limit::Scope::Free, "127.0.0.1"))
      << "the address a session was issued to is a returning Viewer's";

  const auto status = get("/api/session/status", bearer(token));
  ASSERT_EQ(status.status, 200);
  // Compared as text to fix the key order along with the values. A session just created still has
  // its whole idle lifetime of 86400 seconds (24 hours); the absolute limit is 604800 seconds (7
  // days).
  EXPECT_EQ(status.body_text(), R"({"valid":true,"expiresInSeconds":86400,"idleTtlSeconds":86400,)"
                                R"("absoluteTtlSeconds":604800})");
  EXPECT_EQ(status.headers.get("cache-control"), "no-store");

  // The scheme is matched with its case: the same valid token behind "bearer" is refused like an
  // invalid session.
  const auto lower = get("/api/session/status", {{"authorization", "bearer " + token}});
  EXPECT_EQ(lower.status, 401);
  EXPECT_EQ(error_of(lower), "Session expired, revoked, or invalid");

  const auto again = post_pair(kCode);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(error_of(again), "Pairing code has already been used. Check the host computer for a new code.");
  EXPECT_TRUE(logs.contains("Pairing rejected: code already used (single-use)"));

  const auto pair_status = json_of(get("/api/pair-status"));
  EXPECT_EQ(pair_status.at("status"), "used");
  EXPECT_EQ(pair_status.at("active"), false);

  // Runs last so that it covers the lines of the whole exchange, refusals included. Message and
  // fields are joined because a secret could show up in either.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ((line.message + line.fields).find(kCode), std::string::npos) << line.message;
    EXPECT_EQ((line.message + line.fields).find(token), std::string::npos) << line.message;
  }
}

// The limit is five, so the answers count down from 4 to 1 and the fifth names the wait instead.
// The sixth request carries the right code and still gets 429, because the lockout is checked
// before the code is compared.
TEST_F(PairingApi, FiveWrongCodesLockPairingEvenForTheRightCode) {
  start(AccessMode::Tailscale);
  logging::ScopedLogCapture logs;
  struct Attempt {
    const char* code;
    const char* answer;
  };
  const Attempt attempts[] = {
      {"000000", "Invalid pairing code. 4 attempt(s) remaining."},
      {"123456 ", "Invalid pairing code. 3 attempt(s) remaining."},  // no trimming
      {"12345", "Invalid pairing code. 2 attempt(s) remaining."},    // other length
      {"", "Invalid pairing code. 1 attempt(s) remaining."},
      {"654321", "Invalid pairing code. Too many attempts \xE2\x80\x94 please wait 60 seconds."},
  };
  for (const auto& a : attempts) {
    const auto r = post_pair(a.code);
    EXPECT_EQ(r.status, 401) << a.code;
    EXPECT_EQ(error_of(r), a.answer);
    expect_secret_policy(r);
  }
  // The first code has six bytes and is masked with six asterisks; the fourth is empty and gets
  // the fixed two-asterisk form used for codes under three bytes.
  EXPECT_TRUE(logs.contains("Pairing attempt failed for code ****** (1 of 5)"));
  EXPECT_TRUE(logs.contains("Pairing attempt failed for code ** (4 of 5)"));

  const auto locked = post_pair(kCode);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(error_of(locked), "Too many failed attempts. Please wait 60 second(s) and try again.");
  EXPECT_TRUE(logs.contains("Pairing rejected: rate-limited for 59 more seconds"));
  EXPECT_EQ(failed_attempts(), 5u) << "a refused attempt is not counted";
  EXPECT_FALSE(state_->pre_auth_limiter->remembered(rate_limit::Scope::Free, "127.0.0.1"))
      << "no session, nothing remembered";

  // Comparing parsed JSON ignores the key order but fails on a missing or extra key.
  const auto status = json_of(get("/api/pair-status"));
  EXPECT_EQ(status, nlohmann::json::parse(R"({"active":false,"status":"blocked","codeLength":6,
      "remainingAttempts":0,"expiresInSeconds":0,"directAccess":false})"));
}

// Passes time points to the handlers instead of waiting. All five failures happen at t0, so the
// lockout ends at exactly t0 + 60 s.
TEST_F(PairingApi, LockoutRunsOutAfterSixtySeconds) {
  start(AccessMode::SameNetwork);
  const RequestSecurityContext local;
  const auto t0 = PairingClock::now();
  for (int i = 0; i < 5; ++i) pair_handler(*state_, local, {"000000"}, t0);

  logging::ScopedLogCapture logs;
  // 59.4 seconds are left here: the answer rounds up to 60, so that a client waiting that long is
  // not too early, while the log line rounds down to 59.
  const auto waiting = pair_handler(*state_, local, {kCode}, t0 + 600ms);
  EXPECT_EQ(error_of(waiting), "Too many failed attempts. Please wait 60 second(s) and try again.");
  EXPECT_TRUE(logs.contains("rate-limited for 59 more seconds"));

  // The end itself is already free, since locked_out() requires now to be before lockout_until.
  EXPECT_EQ(json_of(pair_status_handler(*state_, local, t0 + 60s)).at("status"), "available");
  // The count restarted at 0, so this failure is the first of a new five and leaves 4. Without the
  // restart it would be the sixth and lock pairing again at once.
  const auto fresh = pair_handler(*state_, local, {"000000"}, t0 + 60s);
  EXPECT_EQ(error_of(fresh), "Invalid pairing code. 4 attempt(s) remaining.");
  // A lockout does not replace the code: the one installed by start() still pairs.
  EXPECT_EQ(pair_handler(*state_, local, {kCode}, t0 + 61s).status, 200);
}

// Ten posts from one address reach the handler and the eleventh meets the limiter. Its answer is
// plain text, so the test reads body_text(); error_of() would fail to parse it.
TEST_F(PairingApi, LocalModeNeedsNoPairingAndIsRateLimited) {
  start(AccessMode::Local);
  logging::ScopedLogCapture logs;
  for (int i = 0; i < 10; ++i) {
    const auto r = post_pair(kCode);
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "Pairing not required");
  }
  const auto limited = post_pair(kCode);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body_text(), "Too Many Requests");
  EXPECT_TRUE(logs.contains("Pre-auth request rate-limited: category=pairing peer=127.0.0.1"));

  // Local mode installs no code, yet the status is still "available"; an empty code has no status
  // of its own.
  EXPECT_EQ(json_of(get("/api/pair-status")).at("status"), "available");
}

// Separates the three refusals: 415 for the content type, 400 for text that is not JSON, 422 for
// JSON of the wrong shape. An unquoted 000000 is not valid JSON because of its leading zeros,
// whereas an unquoted 123456 parses as a number and fails only because the code must be a string.
TEST_F(PairingApi, MalformedBodiesAreRefusedBeforeTheHandler) {
  start(AccessMode::Tailscale);
  struct Case {
    http::Headers headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {{{"content-type", "text/plain"}}, R"({"code":"000000"})", 415},
      {{{"content-type", "application/json"}}, R"({"code":000000})", 400},
      {{{"content-type", "application/json"}}, R"({"code":123456})", 422},
      {{{"content-type", "application/json"}}, R"({"pin":"000000"})", 422},
      {{{"content-type", "application/json"}}, R"(["000000"])", 422},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(http::Request::make(http::Method::Post, "/api/pair", c.headers, c.body)).status, c.status)
        << c.body;
  }
  // The text/plain case carries a well-formed wrong code, so the count would be 1 if that body had
  // reached the handler.
  EXPECT_EQ(failed_attempts(), 0u);
  EXPECT_EQ(post_pair(kCode, "127.0.0.1").status, 200) << "unknown keys aside, the code still works";
}

// Either an ActiveEndpoint authority or an authorized entrance leads into the direct-access
// branch. Local mode makes that visible, because the ordinary branch would answer a pairing post
// with 400 here.
TEST_F(PairingApi, DirectAccessRequestsTakeTheDirectAccessBranch) {
  start(AccessMode::Local);
  RequestSecurityContext endpoint;
  endpoint.authority = RequestAuthority::ActiveEndpoint;
  RequestSecurityContext entrance;
  entrance.entrance = {true, EntranceBinding{}};

  // Without a live configuration both routes answer the uniform 404.
  for (const auto& context : {endpoint, entrance}) {
    for (const auto& r : {pair_handler(*state_, context, {kCode}), pair_status_handler(*state_, context)}) {
      EXPECT_EQ(r.status, 404);
      EXPECT_TRUE(r.body_text().empty());
      expect_secret_policy(r);
    }
  }

  // Kept under its own type as well, so that attempts_left can still be changed once AppState
  // holds the gate.
  auto gate = std::make_shared<LiveGate>();
  state_->direct_access = gate;
  EXPECT_EQ(pair_handler(*state_, entrance, {kCode}).status, 202);
  EXPECT_EQ(pair_handler(*state_, endpoint, {kCode}).status, 404)
      << "an endpoint without entrance stays refused";

  const auto available = pair_status_handler(*state_, entrance);
  EXPECT_EQ(available.headers.get("cache-control"), "no-store");
  // The 3 comes from the gate; a fresh pairing state would report 5.
  EXPECT_EQ(json_of(available), nlohmann::json::parse(R"({"active":true,"status":"available","codeLength":6,
      "remainingAttempts":3,"expiresInSeconds":0,"directAccess":true})"));
  {
    // start() left the code empty in Local mode, so the calls above must have installed this one.
    // The inner scope releases the mutex before the next status request, which uses the same
    // pairing state.
    std::lock_guard lock(state_->pairing.mutex);
    EXPECT_EQ(state_->pairing.state.code.size(), 6u) << "a code now exists for the visitor to use";
  }
  gate->attempts_left = 0;
  EXPECT_EQ(json_of(pair_status_handler(*state_, entrance)).at("status"), "blocked");
}

// Each step removes one reason for refusal: first the mode, then the missing token, then the
// missing Admin role. The second start() switches the same state to a mode that requires pairing.
TEST_F(PairingApi, RegenerateFollowsItsRefusalsInOrder) {
  start(AccessMode::Local);
  EXPECT_EQ(error_of(post("/api/pair/regenerate")), "Pairing not required")
      << "checked before authentication";

  start(AccessMode::Tailscale);
  const auto no_token = post("/api/pair/regenerate");
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(error_of(no_token), "Unauthorized");

  // Creates a valid session without pairing, so the 403 that follows is about the role and not the
  // token.
  const std::string viewer = create_session(*state_).token;
  const auto not_admin = post("/api/pair/regenerate", bearer(viewer));
  EXPECT_EQ(not_admin.status, 403) << "no roster yet: nobody is Admin";
  EXPECT_EQ(error_of(not_admin), "Only Admin can regenerate the pairing code.");

  // A roster now exists but names another token, so this refusal comes from is_admin().
  state_->live_roster = std::make_shared<PairingRoster>("someone-else");
  EXPECT_EQ(post("/api/pair/regenerate", bearer(viewer)).status, 403);
}

TEST_F(PairingApi, AdminRegeneratesACodeThatReplacesTheOldOne) {
  start(AccessMode::Tailscale);
  const std::string admin = create_session(*state_).token;
  state_->live_roster = std::make_shared<PairingRoster>(admin);
  // Two failures leave 3 attempts, so the 5 reported after regeneration shows that the count was
  // reset with the code.
  for (int i = 0; i < 2; ++i) post_pair("000000");

  logging::ScopedLogCapture logs;
  const auto r = post("/api/pair/regenerate", bearer(admin));
  ASSERT_EQ(r.status, 200);
  expect_secret_policy(r);
  const auto body = json_of(r);
  const std::string code = body.at("code");
  EXPECT_NE(code, kCode);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(r.body_text(), R"({"code":")" + code +
                               R"(","mask":"******","message":"Pairing code regenerated. )"
                               R"(Previous code is now invalid.","success":true})");
  EXPECT_TRUE(logs.contains("Pairing code regenerated by admin: ******"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(code), std::string::npos);

  EXPECT_EQ(json_of(get("/api/pair-status")).at("remainingAttempts"), 5) << "the new code starts afresh";
  // The old code now counts as an ordinary wrong guess: it costs one attempt and does not stop the
  // new code from working.
  EXPECT_EQ(post_pair(kCode).status, 401) << "the old code stopped working";
  EXPECT_EQ(post_pair(code).status, 200);
}

// Sends one request with a valid token and one without, and expects one diagnostic for each, in
// that order. Other log lines are filtered out by message, but an extra diagnostic would fail the
// comparison, as would a changed field order.
TEST_F(PairingApi, SessionStatusEmitsTheDirectAccessDiagnostic) {
  start(AccessMode::Tailscale);
  const std::string token = create_session(*state_).token;
  logging::ScopedLogCapture logs;
  get("/api/session/status", bearer(token));
  get("/api/session/status");

  std::vector<std::string> fields;
  for (const auto& line : logs.lines()) {
    if (line.message == "Direct Access runtime diagnostic") fields.push_back(line.fields);
  }
  EXPECT_EQ(fields,
            (std::vector<std::string>{
                R"( event="da_post_redeem_request" route="/api/session/status" direct_access=false)"
                R"( effective_auth_required=true session_validation_succeeded=true http_status=200)",
                R"( event="da_post_redeem_request" route="/api/session/status" direct_access=false)"
                R"( effective_auth_required=true session_validation_succeeded=false http_status=401)"}));
}

// Sent without a token. The label in the body is the one start() derived from the mode.
TEST_F(PairingApi, StatusRouteCarriesTheIdentityHeaders) {
  start(AccessMode::Local);
  const auto r = get("/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("x-virelant-agent"), "1");
  EXPECT_EQ(json_of(r).at("access_mode"), "This computer only");
  EXPECT_EQ(json_of(r).at("auth_required"), false);
}

}  // namespace
}  // namespace virelant
