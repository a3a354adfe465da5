// A Viewer's road on a Tailscale address: status, pairing with the banner's
// code, session checks, the pairing lockout, and the /ws handshake. The
// address comes from a network namespace the test creates; without root or
// `ip` the tests skip.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::HttpHeaders;

constexpr const char* kHost = "100.64.1.2";
// start() below isn't given this port, so it must equal the one the agent listens on, or the
// WebSocket test can't connect.
constexpr std::uint16_t kPort = 19826;

// Expands to several statements and ends in a reference to the local optional, so use it once per
// name, directly in a test body. GTEST_SKIP returns from the enclosing function, so nothing after
// it runs without an agent.
#define AGENT_OR_SKIP(var)                                                                \
  std::string why_##var;                                                                  \
  auto var##_started = testkit::TailscaleAgent::start(&why_##var, "vl-pair", kHost);      \
  if (!var##_started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why_##var; \
  testkit::TailscaleAgent& var = *var##_started

TEST(ViewerSessionE2e, PairingSessionsAndLockout) {
  AGENT_OR_SKIP(t);

  auto status = t.request("GET", "/api/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.headers.get("x-virelant-agent"), "1");
  // Ties the reply to the process this test started, not to some other listener on the address.
  EXPECT_EQ(status.headers.get("x-virelant-agent-pid"), std::to_string(t.agent.pid()));
  EXPECT_EQ(status.json().value("auth_required", false), true);

  auto paired = t.pair(t.code);
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = paired.json().value("session_token", "");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(paired.json().contains("ttl_seconds"));

  auto valid = t.request("GET", "/api/session/status", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(valid.status, 200);
  EXPECT_EQ(valid.json().value("valid", false), true);
  // The same valid token is refused here: the scheme word is matched by case.
  EXPECT_EQ(t.request("GET", "/api/session/status", {{"Authorization", "bearer " + token}}).status, 401);

  // A used code stays used.
  auto reused = t.pair(t.code);
  // 410 sets a spent code apart from a wrong one, which gets 401 below.
  EXPECT_EQ(reused.status, 410);

  // A fresh code; five wrong guesses then lock pairing out, right code included.
  t.agent.send_signal(SIGUSR1);
  // The signal is handled asynchronously; waiting for this line shows that the new code exists and
  // also supplies it.
  const auto notice = t.agent.wait_for_stdout_line("Pairing code regenerated (SIGUSR1): ", 10s);
  ASSERT_TRUE(notice.has_value());
  const std::string marker = "Pairing code regenerated (SIGUSR1): ";
  const std::string fresh = notice->substr(notice->find(marker) + marker.size(), 6);
  // The guess must differ from the fresh code, or pairing would succeed on the run that draws
  // 999999.
  const std::string wrong = fresh == "999999" ? "999998" : "999999";
  // The count left includes the guess just made: attempt 1 reports 4 remaining, attempt 4 reports
  // 1.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto r = t.pair(wrong);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find(std::to_string(5 - attempt) + " attempt(s) remaining."), std::string::npos)
        << r.body;
  }
  auto fifth = t.pair(wrong);
  EXPECT_NE(fifth.status, 200);
  // The right code now gets 429 where it would otherwise pair, so the lockout doesn't depend on
  // the guess.
  EXPECT_EQ(t.pair(fresh).status, 429);
  EXPECT_EQ(t.request("GET", "/api/pair-status").json().value("status", ""), "blocked");

  t.agent.send_signal(SIGTERM);
  EXPECT_TRUE(t.agent.wait_exit(20s));
}

TEST(ViewerSessionE2e, WebSocketHandshake) {
  AGENT_OR_SKIP(t);
  auto paired = t.pair(t.code);
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = paired.json().value("session_token", "");

  const std::string origin = std::string("http://") + kHost + ":" + std::to_string(kPort);
  // A failed ASSERT inside the lambda leaves only the lambda, so the agent is still told to stop
  // afterwards.
  auto ran = t.ns.run_inside([&] {
    auto ws = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", origin}});
    ASSERT_TRUE(ws) << ws.error().message;
    // Nothing comes before the client's own message.
    EXPECT_FALSE(ws->next_message(300ms).has_value());
    ASSERT_TRUE(ws->send_text(nlohmann::json{{"type", "session_auth"}, {"token", token}}.dump()));
    auto ok = ws->next_message(5s);
    ASSERT_TRUE(ok.has_value());
    // The pattern is a version 7 UUID: the third group starts with 7, the fourth with 8, 9, a or
    // b. regex_match covers the whole message, so an extra field or another key order fails too.
    std::regex expected(
        R"re(\{"screenLeaseRevision":"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","type":"session_auth_ok"\})re");
    EXPECT_TRUE(std::regex_match(ok->data, expected)) << ok->data;
    // Searches the raw text, so other messages that arrive first are passed over without being
    // parsed.
    auto presence = ws->wait_for_message(
        [](const testkit::WsMessage& m) { return m.data.find("presence_update") != std::string::npos; }, 5s);
    ASSERT_TRUE(presence.has_value());
    auto j = presence->json();
    // Stays false if the list is missing or marks no session as current, so either case fails the
    // check.
    bool me_admin = false;
    for (const auto& s : j.value("sessions", nlohmann::json::array())) {
      if (s.value("isCurrent", false)) me_admin = s.value("isAdmin", false);
    }
    EXPECT_TRUE(me_admin) << presence->data;

    // A binary first frame is refused with 1008.
    auto binary = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", origin}});
    // The upgrade itself succeeds; the refusal shows only in the close code after the first frame.
    ASSERT_TRUE(binary) << binary.error().message;
    ASSERT_TRUE(binary->send_binary("x"));
    auto closed = binary->wait_closed(5s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1008);
  });
  EXPECT_TRUE(ran.has_value());
  t.agent.send_signal(SIGTERM);
  EXPECT_TRUE(t.agent.wait_exit(20s));
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
