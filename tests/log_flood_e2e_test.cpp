// Refused requests must not flood the agent's log: a burst of pre-session
// requests beyond their budget is answered 429 every time, while the log
// gets the first ten warnings, then at most three lines a second, and soon
// after the burst a line that tells the rest. And every line a Viewer can
// cause once per message or request is bounded per kind, its count told:
// the lines of a kind and their suppressed=N add up to what was sent.
// Clients from hundreds of addresses asking every pre-authentication route
// are one kind per refusal, not one per address, and who connects meanwhile
// is still told at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::LocalAgent;

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The events the lines holding `needle` tell: each line and its
// "suppressed=N".
std::uint64_t told(const std::string& text, std::string_view needle) {
  std::uint64_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++n;
    const auto end = text.find('\n', at);
    const auto field = text.substr(at, end - at).find(" suppressed=");
    if (field != std::string::npos) n += std::stoull(text.substr(at + field + 12));
  }
  return n;
}

struct Tally {
  std::size_t lines = 0;
  std::uint64_t events = 0;  // the lines, plus every count they tell
};

Tally tally_of(const std::string& log, std::string_view needle) {
  return {count_of(log, needle), told(log, needle)};
}

TEST(LogFloodE2e, RefusedStatusRequestsWriteAFewLinesASecond) {
  // Whether the agent goes on or is stopped right after the flood, every
  // refusal is told.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped after the flood" : "quiet after the flood");
    std::string why;
    auto agent = LocalAgent::start(&why);
    if (!agent) GTEST_SKIP() << "no Local agent here: " << why;
    auto connection = testkit::HttpConnection::connect("127.0.0.1", agent->port());
    ASSERT_TRUE(connection) << connection.error();

    // /api/status admits 120 a minute from one client; every later request is refused.
    const auto start = std::chrono::steady_clock::now();
    int admitted = 0, refused = 0;
    for (int i = 0; i < 1200; ++i) {
      auto r = connection->request("GET", "/api/status");
      ASSERT_TRUE(r) << r.error();
      if (r->status == 429) {
        ++refused;
      } else {
        ASSERT_EQ(refused, 0) << "admitted after a refusal";
        ++admitted;
      }
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(admitted, 120);
    EXPECT_EQ(admitted + refused, 1200);

    constexpr std::string_view kLine = "Pre-auth request rate-limited: category=status";
    if (stop) {
      ASSERT_TRUE(agent->process().send_signal(SIGTERM));
      const auto exited = agent->process().wait_exit(20s);
      ASSERT_TRUE(exited);
      EXPECT_EQ(exited->value, 0);
    } else {
      // Nothing more is sent: within about 2 s every refusal is told.
      EXPECT_TRUE(testkit::wait_until(
          [&] { return told(agent->logs(), kLine) >= static_cast<std::uint64_t>(refused); }, 5s, 100ms));
    }
    const auto logs = agent->logs();
    EXPECT_EQ(told(logs, kLine), static_cast<std::uint64_t>(refused));
    const auto lines = count_of(logs, kLine);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10 + 3 * static_cast<std::size_t>(seconds.count() + 1) + 1)
        << "over " << seconds.count() << " s";
  }
}

// --- the pre-authentication routes from many addresses ----------------------

// One route a client without a session may ask, and the category its
// refusals are told under.
struct PreAuthRoute {
  std::string category;
  std::string method;
  std::string target;
  std::string body;
};

const std::vector<PreAuthRoute>& pre_auth_routes() {
  static const std::vector<PreAuthRoute> routes = {
      {"pending-status", "GET", "/api/direct-access/pending/nothing", ""},
      {"pending-status", "POST", "/api/direct-access/pending/nothing/redeem", ""},
      {"pairing", "POST", "/api/pair", R"({"code":"000000"})"},
      {"pair-status", "GET", "/api/pair-status", ""},
      {"status", "GET", "/api/status", ""},
      {"entrance", "GET", "/c/nothing", ""},
      {"probe", "POST", "/p/nothing", std::string(32, 'p')},
      {"validator-enrollment", "GET", "/api/validator/enrollment", ""},
      {"validator-presence", "POST", "/api/validator/presence/challenge", "{}"},
  };
  return routes;
}

// Raises `done` and waits for the flood's senders, however the scope that
// holds it is left.
struct FloodEnd {
  std::vector<std::thread>& senders;
  std::atomic<bool>& done;
  ~FloodEnd() {
    done = true;
    for (auto& s : senders) s.join();
  }
};

constexpr int kAddresses = 240;  // 127.0.1.1 to 127.0.1.240
constexpr int kRounds = 4;       // each address asks each route this often
constexpr int kSenders = 8;

std::string pre_auth_line(std::string_view category) {
  return "Pre-auth request rate-limited: category=" + std::string(category) + " peer=";
}

TEST(LogFloodE2e, PreAuthenticationRoutesFromManyAddressesAreOneKindEach) {
  LOCAL_AGENT_OR_SKIP(agent);
  const auto& routes = pre_auth_routes();
  const std::string before = agent.logs();
  ASSERT_EQ(count_of(before, "Pre-auth request rate-limited"), 0u);
  ASSERT_EQ(count_of(before, "Session connected: "), 0u);

  // What the clients were answered: refusals per category, and the redeem
  // requests that passed the limit (each writes two diagnostics).
  std::map<std::string, std::uint64_t> refused;
  std::uint64_t redeemed = 0;
  std::atomic<int> asked = 0;
  // The flood goes on past its rounds until the Viewer's line has been looked for.
  std::atomic<bool> looked = false;
  std::mutex merge;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  const auto send_from = [&](int first) {
    std::map<std::string, std::uint64_t> own;
    std::uint64_t own_redeemed = 0;
    for (int pass = 0; pass == 0 || !looked; ++pass) {
      for (int a = first; a <= kAddresses; a += kSenders) {
        const std::string source = "127.0.1." + std::to_string(a);
        std::optional<testkit::HttpConnection> connection;
        for (int round = 0; round < kRounds; ++round) {
          for (const auto& route : routes) {
            if (!connection || !connection->is_open()) {
              auto made = testkit::HttpConnection::connect("127.0.0.1", agent.port(), 5s, source);
              ASSERT_TRUE(made) << source << ": " << made.error();
              connection.emplace(std::move(*made));
            }
            const testkit::HttpHeaders headers{{"Content-Type", "application/json"}};
            auto answer = connection->request(route.method, route.target, headers, route.body);
            ASSERT_TRUE(answer) << route.target << " from " << source << ": " << answer.error();
            if (answer->status == 429) {
              ++own[route.category];
            } else if (route.target.ends_with("/redeem")) {
              ++own_redeemed;
            }
            ++asked;
          }
        }
      }
    }
    std::lock_guard lock(merge);
    for (const auto& [category, n] : own) refused[category] += n;
    redeemed += own_redeemed;
  };
  {
    // Ends the flood and waits for its senders however this block is left.
    const FloodEnd flood{senders, looked};
    for (int t = 0; t < kSenders; ++t) senders.emplace_back(send_from, 1 + t);

    // A Viewer that connects during the flood is told at once.
    const int first_pass = kAddresses * kRounds * static_cast<int>(routes.size());
    ASSERT_TRUE(testkit::wait_until([&] { return asked.load() >= first_pass / 4; }, 30s, 10ms));
    std::string why;
    auto viewer = agent.connect_viewer(&why);
    ASSERT_TRUE(viewer) << why;
    EXPECT_TRUE(agent.wait_for_log("Session connected: ", 2s));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::set<std::string> categories;
  for (const auto& route : routes) categories.insert(route.category);
  for (const auto& category : categories)
    ASSERT_GT(refused[category], 0u) << category << ": the flood never reached its limit";
  ASSERT_GT(redeemed, 0u) << "no redeem request passed the limit";

  // Every refusal and every redeem diagnostic is told, each kind under one
  // key whatever the address.
  const std::string received = "event=da_redeem_request_received";
  const std::string rejected = "event=da_redeem_rejected";
  const auto told_all = [&] {
    const std::string now = agent.logs();
    return std::all_of(categories.begin(), categories.end(),
                       [&](const std::string& c) { return told(now, pre_auth_line(c)) >= refused[c]; }) &&
           told(now, received) >= redeemed && told(now, rejected) >= redeemed;
  };
  testkit::wait_until(told_all, 10s, 100ms);
  const std::string after = agent.logs();
  const auto per_key = static_cast<std::size_t>(12 + 3 * seconds);
  for (const auto& category : categories) {
    const Tally tally = tally_of(after, pre_auth_line(category));
    EXPECT_EQ(tally.events, refused[category]) << category;
    EXPECT_LE(tally.lines, per_key) << category << " over " << seconds << " s";
  }
  for (const auto& event : {received, rejected}) {
    const Tally tally = tally_of(after, event);
    EXPECT_EQ(tally.events, redeemed) << event;
    EXPECT_LE(tally.lines, per_key) << event << " over " << seconds << " s";
  }

  // Were a key the address, each address would write its own burst of every
  // kind (thousands of lines here): the log grows by the kinds' few lines,
  // whatever the number of addresses.
  constexpr std::size_t kLongestLine = 200;
  const std::size_t kinds = categories.size() + 2;
  EXPECT_LE(after.size() - before.size(), (kinds + 2) * per_key * kLongestLine) << "over " << seconds << " s";
}

// --- every kind of line a Viewer can cause, flooded -------------------------

using nlohmann::json;

constexpr const char* kHost = "100.64.1.26";
constexpr std::uint16_t kPort = 19826;
constexpr int kSent = 300;  // events of each kind and sender

enum class From { Controller, Viewer, Nobody };

// A /ws message, or an HTTP request with the sender's session (none for Nobody).
using WsText = std::function<std::string(int)>;
struct Route {
  std::string method;
  std::string target;
  std::function<std::string(int)> body;
};

struct Kind {
  std::string needle;  // words that each line of the kind, and no other, holds
  std::vector<From> from;
  std::variant<WsText, Route> send;
};

WsText message(json m) {
  return [m = std::move(m)](int) { return m.dump(); };
}
Route post(std::string target, json body) {
  return Route{"POST", std::move(target), [body = std::move(body)](int) { return body.dump(); }};
}

// Every /ws message type and route with a line of its own, with what it refuses.
std::vector<Kind> flood_kinds() {
  const auto click = [](json fields) {
    fields["type"] = "mouseClick";
    return message(std::move(fields));
  };
  using enum From;
  return {
      {"Rejected mouseClick: coordinates must be non-negative", {Controller}, click({{"x", -1}, {"y", 5}})},
      {"Rejected mouseClick: coordinates exceed maximum", {Controller}, click({{"x", 200000}, {"y", 5}})},
      {"Rejected mouseClick: missing coordinates", {Controller}, click(json::object())},
      {"Rejected mouseClick: unsupported button",
       {Controller},
       click({{"x", 5}, {"y", 5}, {"button", "fourth"}})},
      {"Rejected keydown: key too long",
       {Controller},
       message({{"type", "keydown"}, {"key", std::string(60, 'k')}})},
      {"Rejected keydown: empty key", {Controller}, message({{"type", "keydown"}, {"key", ""}})},
      {"Rejected textInput: text too long",
       {Controller},
       message({{"type", "textInput"}, {"text", std::string(1025, 't')}})},
      {"Rejected textInput: control character rejected",
       {Controller},
       message({{"type", "textInput"}, {"text", "a\tb"}})},
      {"Rejected blocked shortcut",
       {Controller},
       message({{"type", "shortcut"}, {"keys", {"cmd", "shift", "q"}}})},
      // A new type each time: what the Viewer chose is never the key.
      {"Unknown message type: ", {Controller}, WsText([](int i) {
         return json{{"type", "no_such_type_" + std::to_string(i)}}.dump();
       })},
      {"Rejected reclaim_control", {Controller, Viewer}, message({{"type", "reclaim_control"}})},
      {"Rejected mouseClick from ", {Viewer}, click({{"x", 5}, {"y", 5}})},
      {"Rejected kick_session from non-admin", {Viewer}, message({{"type", "kick_session"}})},
      {"Rejected approve_control_request from non-admin",
       {Viewer},
       message({{"type", "approve_control_request"}})},
      {"Rejected deny_control_request from non-admin", {Viewer}, message({{"type", "deny_control_request"}})},
      {"Rejected release_control: ", {Viewer}, message({{"type", "release_control"}})},
      {"Rejected clipboard_set: missing text", {Viewer}, message({{"type", "clipboard_set"}})},
      {"Files list rejected: invalid location '",
       {Controller},
       Route{"POST", "/api/files/list",
             [](int i) {
               return json{{"root", "nowhere" + std::to_string(i)}}.dump();
             }}},
      {"Files list rejected: documents (",
       {Controller},
       post("/api/files/list", {{"root", "documents"}, {"path", {"gone"}}})},
      {"Files created folder",
       {Controller},
       Route{"POST", "/api/files/mkdir",
             [](int i) {
               return json{{"root", "documents"}, {"name", "made" + std::to_string(i)}}.dump();
             }}},
      {"Files stat rejected: invalid location '",
       {Controller},
       post("/api/files/stat", {{"root", "nowhere"}})},
      {"Displays status denied: unauthenticated request", {Nobody}, Route{"GET", "/api/displays", {}}},
      {"Privacy Screen mutation denied: Idle session",
       {Viewer},
       post("/api/privacy-screen/enable", json::object())},
      {"Input block mutation denied: not current Admin",
       {Viewer},
       post("/api/input-block/enable", json::object())},
      {"Remote Reboot denied: unauthenticated request", {Nobody}, Route{"POST", "/system/reboot", {}}},
      {"Remote Reboot denied: session is not Admin", {Viewer}, Route{"POST", "/system/reboot", {}}},
      {"Audio status rejected: unauthorized", {Nobody}, Route{"GET", "/api/audio/status", {}}},
      {"Audio start rejected: not admin", {Viewer}, post("/api/audio/start", json::object())},
  };
}

std::size_t line_count(const std::string& text) { return count_of(text, "\n"); }

// Every daily file of the agent living in `home`.
std::string daily_logs(const std::filesystem::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home / "Library/Logs/Virelant", ec))
    if (auto text = testkit::read_file(entry.path())) all += *text;
  return all;
}

std::optional<testkit::WsClient> viewer_of(const std::string& token) {
  auto ws = testkit::WsClient::connect(
      kHost, kPort, "/ws", {{"Origin", std::string("http://") + kHost + ":" + std::to_string(kPort)}});
  if (!ws || !ws->send_text(json{{"type", "session_auth"}, {"token", token}}.dump())) return std::nullopt;
  if (!testkit::next_of_type(*ws, "session_auth_ok")) return std::nullopt;
  return std::move(*ws);
}

TEST(LogFloodE2e, EveryLineAViewerCanCauseIsBoundedWithItsCountTold) {
  std::string why;
  // Input rate limits out of the way: every refused input reaches its check.
  const std::map<std::string, std::string> env = {{"VIRELANT_RATE_LIMIT_CLICK_PER_SECOND", "1000000"},
                                                  {"VIRELANT_RATE_LIMIT_KEYBOARD_PER_SECOND", "1000000"},
                                                  {"VIRELANT_RATE_LIMIT_SHORTCUT_PER_SECOND", "1000000"}};
  auto started = testkit::TailscaleAgent::start(&why, "vl-flood", kHost, env);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  const std::filesystem::path home = t.agent.home();
  std::filesystem::create_directories(home / "Documents");
  const auto logs = [&] { return daily_logs(home); };
  const auto kinds = flood_kinds();

  auto ran = t.ns.run_inside([&] {
    // The Admin takes control; a second paired Viewer stays Idle.
    auto paired = t.pair(t.code);
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string controller_token = paired.json().value("session_token", "");
    auto controller = viewer_of(controller_token);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send_text(R"({"type":"request_control"})"));
    const testkit::HttpHeaders controller_auth{{"Authorization", "Bearer " + controller_token}};
    ASSERT_TRUE(testkit::wait_until(
        [&] { return t.request("GET", "/api/files/roots", controller_auth).status == 200; }, 10s, 50ms));
    t.agent.send_signal(SIGUSR1);
    const std::string marker = "Pairing code regenerated (SIGUSR1): ";
    const auto notice = t.agent.wait_for_stdout_line(marker, 10s);
    ASSERT_TRUE(notice);
    auto second = t.pair(notice->substr(notice->find(marker) + marker.size(), 6));
    ASSERT_EQ(second.status, 200) << second.body;
    const std::string viewer_token = second.json().value("session_token", "");
    auto viewer = viewer_of(viewer_token);
    ASSERT_TRUE(viewer);

    const std::string before = logs();
    for (const auto& kind : kinds)
      ASSERT_EQ(tally_of(before, kind.needle).lines, 0u) << kind.needle << " before the flood";

    // The kinds flood at once: each Viewer sends its messages in turn, each
    // route has a connection of its own.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (auto [from, ws] : {std::pair{From::Controller, &*controller}, std::pair{From::Viewer, &*viewer}}) {
      senders.emplace_back([&, from, ws] {
        for (int i = 0; i < kSent; ++i) {
          for (const auto& kind : kinds) {
            const auto* text = std::get_if<WsText>(&kind.send);
            if (!text || std::find(kind.from.begin(), kind.from.end(), from) == kind.from.end()) continue;
            ASSERT_TRUE(ws->send_text((*text)(i))) << kind.needle;
          }
        }
      });
    }
    for (const auto& kind : kinds) {
      const auto* route = std::get_if<Route>(&kind.send);
      if (!route) continue;
      for (const From from : kind.from) {
        testkit::HttpHeaders headers{{"Content-Type", "application/json"}};
        if (from != From::Nobody)
          headers.add("Authorization",
                      "Bearer " + (from == From::Controller ? controller_token : viewer_token));
        senders.emplace_back([&, route, headers] {
          std::optional<testkit::HttpConnection> connection;
          for (int i = 0; i < kSent; ++i) {
            if (!connection || !connection->is_open()) {
              auto made = testkit::HttpConnection::connect(kHost, kPort);
              ASSERT_TRUE(made) << made.error();
              connection.emplace(std::move(*made));
            }
            auto answer =
                connection->request(route->method, route->target, headers, route->body ? route->body(i) : "");
            ASSERT_TRUE(answer) << kind.needle << ": " << answer.error();
            ASSERT_LT(answer->status, 500) << kind.needle << ": " << answer->body;
          }
        });
      }
    }
    for (auto& s : senders) s.join();
    // The Viewers' last messages are handled once each connection answers a ping.
    for (auto* ws : {&*controller, &*viewer}) {
      ASSERT_TRUE(ws->ping("done"));
      ASSERT_TRUE(ws->next_pong(10s));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Within a few seconds each kind's count is told in full.
    const auto told_all = [&] {
      const std::string now = logs();
      return std::all_of(kinds.begin(), kinds.end(), [&](const Kind& k) {
        return tally_of(now, k.needle).events >= static_cast<std::uint64_t>(kSent * k.from.size());
      });
    };
    testkit::wait_until(told_all, 10s, 100ms);
    const std::string after = logs();
    // A key writes a burst of ten, then three a second, then its closing line.
    const auto per_key = static_cast<std::size_t>(12 + 3 * seconds);
    for (const auto& kind : kinds) {
      const Tally tally = tally_of(after, kind.needle);
      EXPECT_EQ(tally.events, static_cast<std::uint64_t>(kSent * kind.from.size())) << kind.needle;
      EXPECT_GE(tally.lines, 1u) << kind.needle;
      EXPECT_LE(tally.lines, per_key * kind.from.size()) << kind.needle << " over " << seconds << " s";
    }
    // And nothing else grew with them (a kind's diagnostics, its siblings).
    EXPECT_LE(line_count(after) - line_count(before), 3 * per_key * kinds.size())
        << "over " << seconds << " s";
    // The log still takes a new line.
    ASSERT_TRUE(controller->send_text(R"({"type":"kick_session"})"));
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(testkit::wait_until(
      [&] { return logs().find("Rejected kick_session: missing targetSessionId") != std::string::npos; }, 5s,
      50ms));
}

// --- a person's pace beside a flood of clients without a session -----------

// Routes any client may ask without a session, each refused with a line of
// its own kind: together far more lines than one ceiling lets through.
const std::vector<Route>& unpaired_routes() {
  static const std::vector<Route> routes = {
      {"GET", "/api/displays", {}},
      {"POST", "/api/displays/active", [](int) { return std::string(R"({"displayId":"1"})"); }},
      {"GET", "/api/privacy-screen", {}},
      {"POST", "/api/privacy-screen/enable", [](int) { return std::string("{}"); }},
      {"POST", "/api/privacy-screen/disable", [](int) { return std::string("{}"); }},
      {"GET", "/api/input-block", {}},
      {"POST", "/api/input-block/enable", [](int) { return std::string("{}"); }},
      {"POST", "/api/input-block/disable", [](int) { return std::string("{}"); }},
      {"POST", "/system/reboot", {}},
      {"GET", "/api/audio/status", {}},
      {"POST", "/api/audio/start", [](int) { return std::string("{}"); }},
      {"POST", "/api/audio/stop", [](int) { return std::string("{}"); }},
      {"POST", "/api/pair/regenerate", [](int) { return std::string("{}"); }},
  };
  return routes;
}

TEST(LogFloodE2e, APersonsLinesBesideAnUnpairedFloodAreEachWrittenAsTheyCome) {
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-pace", kHost);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  const std::filesystem::path home = t.agent.home();
  std::filesystem::create_directories(home / "Documents");
  const auto logs = [&] { return daily_logs(home); };
  constexpr std::string_view kFloodWords[] = {"unauthenticated request", "rejected: unauthorized"};
  const auto flood_lines = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto words : kFloodWords) n += count_of(text, words);
    return n;
  };
  constexpr int kFolders = 12;

  auto ran = t.ns.run_inside([&] {
    auto paired = t.pair(t.code);
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string token = paired.json().value("session_token", "");
    auto controller = viewer_of(token);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send_text(R"({"type":"request_control"})"));
    const testkit::HttpHeaders auth{{"Authorization", "Bearer " + token},
                                    {"Content-Type", "application/json"}};
    ASSERT_TRUE(testkit::wait_until([&] { return t.request("GET", "/api/files/roots", auth).status == 200; },
                                    10s, 50ms));

    std::atomic<bool> stop = false;
    std::atomic<int> sent = 0;
    std::vector<std::thread> senders;
    const FloodEnd flood{senders, stop};
    for (const auto& route : unpaired_routes()) {
      senders.emplace_back([&, route] {
        std::optional<testkit::HttpConnection> connection;
        for (int i = 0; !stop; ++i) {
          if (!connection || !connection->is_open()) {
            auto made = testkit::HttpConnection::connect(kHost, kPort);
            if (!made) return;
            connection.emplace(std::move(*made));
          }
          const testkit::HttpHeaders headers{{"Content-Type", "application/json"}};
          if (connection->request(route.method, route.target, headers, route.body ? route.body(i) : ""))
            ++sent;
        }
      });
    }
    // Each kind far past its burst, all together past their ceiling.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return sent.load() >= static_cast<int>(unpaired_routes().size()) * 200; }, 60s, 50ms));
    ASSERT_GE(flood_lines(logs()), 100u);

    // The Controller makes folders at a person's pace meanwhile: each has
    // a line of its own, not only a count on a later one.
    for (int i = 0; i < kFolders; ++i) {
      const std::string body = json{{"root", "documents"}, {"name", "paced" + std::to_string(i)}}.dump();
      ASSERT_EQ(t.request("POST", "/api/files/mkdir", auth, body).status, 200) << i;
      std::this_thread::sleep_for(500ms);
    }
    const std::string after = logs();
    for (int i = 0; i < kFolders; ++i) {
      const std::string name = "name='paced" + std::to_string(i) + "'";
      const auto at = after.find(name);
      ASSERT_NE(at, std::string::npos) << name;
      const auto end = after.find('\n', at);
      EXPECT_EQ(after.substr(at, end - at).find("suppressed="), std::string::npos) << name;
    }
  });
  ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
