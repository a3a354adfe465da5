// A Viewer's road on a Tailscale address: status, pairing with the banner's
// code, session checks, the pairing lockout, and the /ws handshake. The
// address comes from a network namespace the test creates; without root or
// `ip` the tests skip.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "tests/support/testkit.hpp"

namespace virelant {
namespace {

using namespace std::chrono_literals;
using testkit::ChildOptions;
using testkit::ChildProcess;
using testkit::HttpHeaders;
using testkit::NetNamespace;

constexpr const char* kHost = "100.64.1.2";
constexpr std::uint16_t kPort = 19826;

struct TailscaleAgent {
  NetNamespace ns;
  ChildProcess agent;
  std::string code;

  // Runs one HTTP request from inside the namespace.
  testkit::HttpResponse request(const std::string& method, const std::string& target, HttpHeaders headers = {},
                                const std::string& body = {}) {
    testkit::HttpResponse out;
    std::string error;
    auto ran = ns.run_inside([&] {
      auto r = testkit::http_request(kHost, kPort, method, target, headers, body, 5s);
      if (r) {
        out = *r;
      } else {
        error = r.error();
      }
    });
    EXPECT_TRUE(ran.has_value());
    EXPECT_TRUE(error.empty()) << error;
    return out;
  }

  testkit::HttpResponse pair(const std::string& code) {
    return request("POST", "/api/pair", {{"Content-Type", "application/json"}},
                   nlohmann::json{{"code", code}}.dump());
  }
};

std::optional<TailscaleAgent> start_tailscale_agent(std::string* why) {
  auto ns = NetNamespace::create("vl-pair", std::string(kHost) + "/24", why);
  if (!ns) return std::nullopt;
  ChildOptions opts;
  opts.program = testkit::server_binary().value_or("virelant-server");
  opts.unset_env = {"VIRELANT_ALLOW_TAILSCALE", "VIRELANT_ALLOW_LAN", "VIRELANT_LOG_FILE", "VIRELANT_LOG_DIR",
                    "VIRELANT_FOREGROUND_PARENT_PIPE", "VIRELANT_BROKER_PIPE", "VIRELANT_TRUSTED_PROXY_IPS"};
  opts.set_env = {{"VIRELANT_ACCESS_MODE", "tailscale"}, {"VIRELANT_PORT", std::to_string(kPort)}, {"NO_COLOR", "1"}};
  if (auto x = testkit::Xvfb::shared()) opts.set_env["DISPLAY"] = (*x)->display();
  opts.netns = ns->name();
  auto child = ChildProcess::start(std::move(opts));
  if (!child) {
    *why = child.error();
    return std::nullopt;
  }
  TailscaleAgent out{std::move(*ns), std::move(*child), {}};
  if (!out.agent.wait_for_stdout_line("  Press Ctrl+C to stop", 30s)) {
    *why = "the agent printed no banner";
    return std::nullopt;
  }
  const auto lines = out.agent.stdout_lines();
  const auto label = std::find(lines.begin(), lines.end(), "  Pairing code:");
  if (label == lines.end() || label + 1 == lines.end()) {
    *why = "no pairing code in the banner";
    return std::nullopt;
  }
  out.code = (label + 1)->substr(4, 6);
  return out;
}

#define AGENT_OR_SKIP(var)                                                               \
  std::string why_##var;                                                                 \
  auto var##_started = start_tailscale_agent(&why_##var);                                \
  if (!var##_started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why_##var; \
  TailscaleAgent& var = *var##_started

TEST(ViewerSessionE2e, PairingSessionsAndLockout) {
  AGENT_OR_SKIP(t);

  auto status = t.request("GET", "/api/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.headers.get("x-virelant-agent"), "1");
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
  EXPECT_EQ(t.request("GET", "/api/session/status", {{"Authorization", "bearer " + token}}).status, 401);

  // A used code stays used.
  auto reused = t.pair(t.code);
  EXPECT_EQ(reused.status, 410);

  // A fresh code; five wrong guesses then lock pairing out, right code included.
  t.agent.send_signal(SIGUSR1);
  const auto notice = t.agent.wait_for_stdout_line("Pairing code regenerated (SIGUSR1): ", 10s);
  ASSERT_TRUE(notice.has_value());
  const std::string marker = "Pairing code regenerated (SIGUSR1): ";
  const std::string fresh = notice->substr(notice->find(marker) + marker.size(), 6);
  const std::string wrong = fresh == "999999" ? "999998" : "999999";
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto r = t.pair(wrong);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find(std::to_string(5 - attempt) + " attempt(s) remaining."), std::string::npos) << r.body;
  }
  auto fifth = t.pair(wrong);
  EXPECT_NE(fifth.status, 200);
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
  auto ran = t.ns.run_inside([&] {
    auto ws = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", origin}});
    ASSERT_TRUE(ws) << ws.error().message;
    // Nothing comes before the client's own message.
    EXPECT_FALSE(ws->next_message(300ms).has_value());
    ASSERT_TRUE(ws->send_text(nlohmann::json{{"type", "session_auth"}, {"token", token}}.dump()));
    auto ok = ws->next_message(5s);
    ASSERT_TRUE(ok.has_value());
    std::regex expected(
        R"re(\{"screenLeaseRevision":"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","type":"session_auth_ok"\})re");
    EXPECT_TRUE(std::regex_match(ok->data, expected)) << ok->data;
    auto presence = ws->wait_for_message(
        [](const testkit::WsMessage& m) { return m.data.find("presence_update") != std::string::npos; }, 5s);
    ASSERT_TRUE(presence.has_value());
    auto j = presence->json();
    bool me_admin = false;
    for (const auto& s : j.value("sessions", nlohmann::json::array())) {
      if (s.value("isCurrent", false)) me_admin = s.value("isAdmin", false);
    }
    EXPECT_TRUE(me_admin) << presence->data;

    // A binary first frame is refused with 1008.
    auto binary = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", origin}});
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
}  // namespace virelant
