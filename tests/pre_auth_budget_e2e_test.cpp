// One client over its own pre-session budgets must not lock the others out:
// while one address floods /ws upgrades and pairing requests without a code,
// a paired Viewer from another address still connects and the owner's right
// code from a third address pairs. The agent runs in Tailscale mode in a
// network namespace that also holds the three client addresses; without
// root or `ip` the test skips.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::HttpHeaders;

constexpr const char* kHost = "100.64.1.86";
constexpr const char* kFlooder = "100.64.86.1";
constexpr const char* kViewer = "100.64.86.2";
constexpr const char* kOwner = "100.64.86.3";

struct Answers {
  int admitted = 0;
  int refused = 0;  // 429
};

// `n` upgrades of /ws from `source`, each dropped before its handshake.
Answers flood_upgrades(const testkit::TailscaleAgent& t, const char* source, int n) {
  Answers out;
  for (int i = 0; i < n; ++i) {
    auto ws = testkit::WsClient::connect(t.host, t.port, "/ws", {{"Origin", t.origin()}}, 5s, source);
    if (ws) {
      ++out.admitted;
    } else {
      EXPECT_EQ(ws.error().response.status, 429) << ws.error().message;
      ++out.refused;
    }
  }
  return out;
}

// `n` pairing requests without a code from `source`: no failed attempt
// counts, so only the rate limit refuses them.
Answers flood_pairing(const testkit::TailscaleAgent& t, const char* source, int n) {
  Answers out;
  auto connection = testkit::HttpConnection::connect(t.host, t.port, 5s, source);
  for (int i = 0; i < n && connection; ++i) {
    if (!connection->is_open()) connection = testkit::HttpConnection::connect(t.host, t.port, 5s, source);
    if (!connection) break;
    auto r = connection->request("POST", "/api/pair", {{"Content-Type", "application/json"}}, "{}");
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    ++(r->status == 429 ? out.refused : out.admitted);
  }
  EXPECT_TRUE(connection) << connection.error();
  return out;
}

testkit::HttpResponse pair_from(const testkit::TailscaleAgent& t, const char* source,
                                const std::string& code) {
  auto connection = testkit::HttpConnection::connect(t.host, t.port, 5s, source);
  if (!connection) {
    ADD_FAILURE() << connection.error();
    return {};
  }
  auto r = connection->request("POST", "/api/pair", {{"Content-Type", "application/json"}},
                               nlohmann::json{{"code", code}}.dump());
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  return *r;
}

TEST(PreAuthBudgetE2e, OneFloodingAddressLeavesTheOthersTheirUpgradesAndPairing) {
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-budget", kHost);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  for (const char* client : {kFlooder, kViewer, kOwner}) {
    ASSERT_TRUE(t.ns.add_address(std::string(client) + "/32")) << client;
  }

  std::string token;
  std::string fresh;
  auto ran = t.ns.run_inside([&] {
    auto paired = pair_from(t, kViewer, t.code);
    ASSERT_EQ(paired.status, 200) << paired.body;
    token = paired.json().value("session_token", "");
    // The banner's code is used; the owner pairs with a new one.
    ASSERT_TRUE(t.agent.send_signal(SIGUSR1));
    const std::string marker = "Pairing code regenerated (SIGUSR1): ";
    const auto notice = t.agent.wait_for_stdout_line(marker, 10s);
    ASSERT_TRUE(notice.has_value());
    fresh = notice->substr(notice->find(marker) + marker.size(), 6);

    // Over three rounds, six times the upgrades and the pairing requests
    // the flooder's own budgets admit: spent against the shared budgets,
    // its refusals would have used up both.
    Answers upgrades, pairing;
    std::string lease;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const auto u = flood_upgrades(t, kFlooder, 40);
      const auto p = flood_pairing(t, kFlooder, 20);
      upgrades.admitted += u.admitted;
      upgrades.refused += u.refused;
      pairing.admitted += p.admitted;
      pairing.refused += p.refused;

      // After the first connection, each one is a reconnect after a drop:
      // it recovers the screen lease the last one was given.
      auto ws = testkit::WsClient::connect(t.host, t.port, "/ws", {{"Origin", t.origin()}}, 5s, kViewer);
      ASSERT_TRUE(ws) << "the paired Viewer's upgrade: " << ws.error().response.status << " "
                      << ws.error().message;
      nlohmann::json auth{{"type", "session_auth"}, {"token", token}};
      if (!lease.empty()) auth["screenConnection"] = {{"kind", "recovery"}, {"revision", lease}};
      ASSERT_TRUE(ws->send_text(auth.dump()));
      const auto ok = testkit::next_of_type(*ws, "session_auth_ok");
      ASSERT_TRUE(ok);
      lease = ok->value("screenLeaseRevision", "");
    }
    EXPECT_EQ(upgrades.admitted, 20);
    EXPECT_EQ(upgrades.refused, 100);
    EXPECT_EQ(pairing.admitted, 10);
    EXPECT_EQ(pairing.refused, 50);

    auto owner = pair_from(t, kOwner, fresh);
    EXPECT_EQ(owner.status, 200) << owner.body;
    EXPECT_EQ(owner.json().value("session_token", "").size(), 43u) << owner.body;
    EXPECT_EQ(flood_pairing(t, kFlooder, 1).refused, 1) << "the flooder's own budget still holds";
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
  t.agent.send_signal(SIGTERM);
  EXPECT_TRUE(t.agent.wait_exit(20s));
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
