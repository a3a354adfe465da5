// The pre-session budgets against floods: one client over its own budgets
// must not lock the others out; the budget for all clients holds however
// many addresses share it; and a Viewer that has been in before is not kept
// out by strangers from many addresses. The agent runs in Tailscale mode in
// a network namespace that also holds the client addresses; without root or
// `ip` the tests skip.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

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

// Many clients: every address of kManyRange is the namespace's own.
constexpr const char* kManyRange = "100.64.16.0/20";
std::string many(int i) {
  return "100.64." + std::to_string(16 + i / 254) + "." + std::to_string(1 + i % 254);
}
constexpr int kSenders = 8;

// Runs `fn(i)` for i in [0, n) on kSenders threads inside the namespace.
void on_senders(const testkit::TailscaleAgent& t, int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      auto ran = t.ns.run_inside([&] {
        for (int i = s; i < n; i += kSenders) fn(i);
      });
      EXPECT_TRUE(ran.has_value()) << ran.error();
    });
  }
  for (auto& sender : senders) sender.join();
}

// The shared budget's windows that a run of `seconds` can touch.
int windows_in(std::chrono::steady_clock::duration took) {
  return 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count() / 60);
}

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

// Each address asks six other routes open before a session once, then makes
// one /ws upgrade: more addresses than the limiter's table holds clients
// must not make the budget for all clients larger.
TEST(PreAuthBudgetE2e, TheBudgetForAllClientsHoldsWhateverTheNumberOfAddresses) {
  const std::vector<std::pair<const char*, const char*>> routes = {
      {"GET", "/api/status"}, {"GET", "/api/pair-status"}, {"POST", "/api/pair"},
      {"GET", "/c/nothing"},  {"POST", "/p/nothing"},      {"GET", "/api/direct-access/pending/nothing"},
  };
  for (const int addresses : {300, 1000, 2000}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    std::string why;
    auto started = testkit::TailscaleAgent::start(&why, "vl-many", kHost);
    if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
    testkit::TailscaleAgent& t = *started;
    ASSERT_TRUE(t.ns.add_local_range(kManyRange));

    std::atomic<int> upgrades = 0;
    const auto began = std::chrono::steady_clock::now();
    on_senders(t, addresses, [&](int i) {
      const std::string source = many(i);
      auto connection = testkit::HttpConnection::connect(t.host, t.port, 5s, source);
      ASSERT_TRUE(connection) << source << ": " << connection.error();
      for (const auto& [method, target] : routes) {
        if (!connection->is_open()) connection = testkit::HttpConnection::connect(t.host, t.port, 5s, source);
        ASSERT_TRUE(connection) << source << ": " << connection.error();
        auto r = connection->request(method, target, {{"Content-Type", "application/json"}}, "{}");
        ASSERT_TRUE(r) << target << " from " << source << ": " << r.error();
      }
      auto ws = testkit::WsClient::connect(t.host, t.port, "/ws", {{"Origin", t.origin()}}, 5s, source);
      if (ws) {
        ++upgrades;
      } else {
        EXPECT_EQ(ws.error().response.status, 429) << ws.error().message;
      }
    });
    const int windows = windows_in(std::chrono::steady_clock::now() - began);
    EXPECT_GE(upgrades.load(), 100);
    EXPECT_LE(upgrades.load(), 100 * windows) << "over " << windows << " window(s)";
    EXPECT_EQ(t.request("GET", "/api/session/status").status, 401) << "the agent stays up";
    t.agent.send_signal(SIGTERM);
    EXPECT_TRUE(t.agent.wait_exit(20s));
  }
}

// Strangers from 235 addresses, each within its own budgets, send /ws
// upgrades and wrong pairing codes without pause: they spend the budgets all
// strangers share, while a Viewer that connected before the flood gets in on
// every try, held only to its own 20 upgrades a minute.
TEST(PreAuthBudgetE2e, AViewerThatHasBeenInBeforeGetsInWhileManyAddressesFlood) {
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-return", kHost);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  ASSERT_TRUE(t.ns.add_address(std::string(kViewer) + "/32"));
  ASSERT_TRUE(t.ns.add_local_range(kManyRange));

  std::string token;
  std::string lease;
  // One upgrade of the Viewer's, answered within 2 s of its authentication.
  const auto viewer_connects = [&]() -> std::optional<int> {
    auto ws = testkit::WsClient::connect(t.host, t.port, "/ws", {{"Origin", t.origin()}}, 5s, kViewer);
    if (!ws) return ws.error().response.status;
    nlohmann::json auth{{"type", "session_auth"}, {"token", token}};
    if (!lease.empty()) auth["screenConnection"] = {{"kind", "recovery"}, {"revision", lease}};
    if (!ws->send_text(auth.dump())) return -1;
    const auto ok = testkit::next_of_type(*ws, "session_auth_ok", 2s);
    if (!ok) return -1;
    lease = ok->value("screenLeaseRevision", "");
    return 101;
  };
  auto ran = t.ns.run_inside([&] {
    auto paired = pair_from(t, kViewer, t.code);
    ASSERT_EQ(paired.status, 200) << paired.body;
    token = paired.json().value("session_token", "");
    ASSERT_EQ(viewer_connects(), 101);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();

  constexpr int kStrangers = 235;
  constexpr auto kFlood = 50s;
  std::atomic<bool> flooding = true;
  std::atomic<int> stranger_upgrades = 0;
  std::atomic<int> stranger_refusals = 0;
  const auto began = std::chrono::steady_clock::now();
  std::thread flood([&] {
    // Each sender rotates through its share of the addresses, one upgrade
    // and one wrong code from each in turn: far inside each one's budgets.
    on_senders(t, kSenders, [&](int s) {
      for (int round = 0; flooding; ++round) {
        for (int i = s; i < kStrangers && flooding; i += kSenders) {
          const std::string source = many(i);
          auto ws = testkit::WsClient::connect(t.host, t.port, "/ws", {{"Origin", t.origin()}}, 5s, source);
          ++(ws ? stranger_upgrades : stranger_refusals);
          auto connection = testkit::HttpConnection::connect(t.host, t.port, 5s, source);
          if (connection) {
            (void)connection->request("POST", "/api/pair", {{"Content-Type", "application/json"}},
                                      R"({"code":"000000"})");
          }
        }
      }
    });
  });

  // Every 2 s the Viewer reconnects; with its connection before the flood,
  // 19 tries spend its 20 upgrades of the minute, and the next is refused.
  std::vector<std::optional<int>> tries;
  ran = t.ns.run_inside([&] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_until(began + (i + 1) * 2s);
      tries.push_back(viewer_connects());
    }
  });
  std::this_thread::sleep_until(began + kFlood);
  flooding = false;
  flood.join();
  const int windows = windows_in(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(ran.has_value()) << ran.error();

  ASSERT_EQ(tries.size(), 20u);
  for (std::size_t i = 0; i + 1 < tries.size(); ++i) EXPECT_EQ(tries[i], 101) << "try " << i + 1;
  EXPECT_EQ(tries.back(), 429) << "the Viewer's own budget still holds";
  EXPECT_GT(stranger_refusals.load(), 0) << "the flood never reached the strangers' budget";
  EXPECT_LE(stranger_upgrades.load(), 100 * windows) << "over " << windows << " window(s)";
  EXPECT_EQ(t.request("GET", "/api/session/status").status, 401) << "the agent stays up";
  t.agent.send_signal(SIGTERM);
  EXPECT_TRUE(t.agent.wait_exit(20s));
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
