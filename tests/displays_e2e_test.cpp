// The displays routes of a real agent under the test's private X display:
// the list as a paired Admin sees it on a Tailscale address, the selection's
// refusals, and the Local mode's refusal of both routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::HttpHeaders;

constexpr const char* kHost = "100.64.1.3";
constexpr std::uint16_t kPort = 19826;

// Call it inside the agent's namespace, as the test does through run_inside. A transport error is
// recorded as a test failure and yields a default response, so the caller goes on to its own
// status check; ASSERT_TRUE could not be used here because it needs a function returning void.
testkit::HttpResponse request(const std::string& method, const std::string& target, HttpHeaders headers = {},
                              const std::string& body = {}) {
  auto r = testkit::http_request(kHost, kPort, method, target, headers, body, 15s);
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
  return r ? *r : testkit::HttpResponse{};
}

// Compared as a whole JSON value, so an extra or missing field fails the test while the order of
// the keys does not matter.
nlohmann::json error_body(std::string_view code, std::string_view error) {
  return {{"code", code}, {"error", error}};
}

// The steps depend on their order: pairing gives the token, the token authenticates the WebSocket,
// and the display requests follow while that socket is still open.
TEST(DisplaysE2e, AdminListsAndSelectsOnATailscaleAddress) {
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-disp", kHost);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;

  const std::string origin = std::string("http://") + kHost + ":" + std::to_string(kPort);
  // A failed ASSERT returns from this lambda and not from the test, so the agent is still told to
  // stop and waited for below.
  auto ran = t.ns.run_inside([&] {
    auto paired = request("POST", "/api/pair", {{"Content-Type", "application/json"}},
                          nlohmann::json{{"code", t.code}}.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string token = paired.json().value("session_token", "");
    const HttpHeaders bearer = {{"Authorization", "Bearer " + token}};

    // No session yet: refused before anything else.
    EXPECT_EQ(request("GET", "/api/displays").status, 401);

    // The first Viewer on /ws is the Admin.
    auto ws = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", origin}});
    ASSERT_TRUE(ws) << ws.error().message;
    ASSERT_TRUE(ws->send_text(nlohmann::json{{"type", "session_auth"}, {"token", token}}.dump()));
    // Wait for the confirmation before going on, since the display requests below count on the
    // Admin role that this connection brings.
    ASSERT_TRUE(testkit::next_of_type(*ws, "session_auth_ok").has_value());

    auto listed = request("GET", "/api/displays", bearer);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto body = listed.json();
    ASSERT_TRUE(body.at("displays").is_array());
    // Must be fatal: at(0) below throws on an empty array.
    ASSERT_FALSE(body.at("displays").empty()) << listed.body;
    const auto& first = body.at("displays").at(0);
    EXPECT_EQ(first.value("name", ""), "Monitor 1");
    EXPECT_EQ(first.value("width", 0u), 1920u);
    EXPECT_EQ(first.value("height", 0u), 1080u);
    // Compared as JSON values, so the type has to match too. The same id is sent back unchanged in
    // the last request.
    EXPECT_EQ(body.at("active_display_id"), first.at("id"));

    const HttpHeaders json_bearer = {{"Authorization", "Bearer " + token},
                                     {"Content-Type", "application/json"}};
    // Both refusals carry the code DISPLAY_NOT_FOUND; status and message tell them apart. "abc" is
    // not a number and gives 400, while "4294967295" is 2^32 - 1, a well-formed 32-bit id that
    // matches no monitor, and gives 404.
    auto bad = request("POST", "/api/displays/active", json_bearer, R"({"display_id":"abc"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), error_body("DISPLAY_NOT_FOUND", "The requested display ID is invalid"));

    // An id no monitor has (X atoms never reach the top of the range).
    auto unknown = request("POST", "/api/displays/active", json_bearer, R"({"display_id":"4294967295"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json(),
              error_body("DISPLAY_NOT_FOUND", "The requested display is not currently available"));

    // Selecting the active display again is confirmed by the capture.
    auto same = request("POST", "/api/displays/active", json_bearer,
                        nlohmann::json{{"display_id", first.at("id")}}.dump());
    EXPECT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(same.json().at("active_display_id"), first.at("id"));
  });
  EXPECT_TRUE(ran.has_value());
  // Sent outside the lambda, after the WebSocket has gone out of scope; the agent then has 20
  // seconds to exit.
  t.agent.send_signal(SIGTERM);
  EXPECT_TRUE(t.agent.wait_exit(20s));
}

// Neither request carries a session token, and both must get the same 401 body.
TEST(DisplaysE2e, LocalModeRefusesBothRoutes) {
  std::string why;
  auto agent = testkit::LocalAgent::start(&why);
  if (!agent) GTEST_SKIP() << "no Local agent here: " << why;

  const auto unauthorized = error_body("UNAUTHORIZED", "Authentication required");
  auto listed = testkit::http_request("127.0.0.1", agent->port(), "GET", "/api/displays", {}, {}, 10s);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 401);
  EXPECT_EQ(listed->json(), unauthorized);

  // The body is well formed and its id numeric, so the 401 comes from the missing authentication
  // and not from the 400 for an invalid id seen in the test above.
  auto selected = testkit::http_request("127.0.0.1", agent->port(), "POST", "/api/displays/active",
                                        {{"Content-Type", "application/json"}}, R"({"display_id":"1"})", 10s);
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(selected->status, 401);
  EXPECT_EQ(selected->json(), unauthorized);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
