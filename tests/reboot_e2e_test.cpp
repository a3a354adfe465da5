// Remote restart on a real agent: with no helper serving, a paired Admin is
// told the helper is unavailable; automatic reconnect is switched off
// whatever the environment says, and its store file is never created.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::HttpHeaders;

constexpr const char* kHost = "100.64.1.7";
constexpr std::uint16_t kPort = 19826;

// Checks compare parsed JSON with this whole object, so member order does not matter, but an extra
// or missing member fails the test.
nlohmann::json error_body(std::string_view code, std::string_view error) {
  return {{"code", code}, {"error", error}};
}

testkit::HttpResponse request(const std::string& method, const std::string& target, HttpHeaders headers = {},
                              const std::string& body = {}) {
  // A transport failure is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The caller then goes on with a default response.
  auto r = testkit::http_request(kHost, kPort, method, target, headers, body, 15s);
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
  return r ? *r : testkit::HttpResponse{};
}

TEST(RebootE2e, AdminIsToldTheHelperIsUnavailable) {
  testkit::TempDir dir("virelant-reboot-e2e");
  const auto store = dir / "reboot-reconnect.json";
  // Inherited by the agent.
  ::setenv("VIRELANT_REBOOT_RECONNECT_ENABLED", "1", 1);
  ::setenv("VIRELANT_REBOOT_RECONNECT_STORE", store.c_str(), 1);
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-reboot", kHost);
  ::unsetenv("VIRELANT_REBOOT_RECONNECT_ENABLED");
  ::unsetenv("VIRELANT_REBOOT_RECONNECT_STORE");
  // Both variables are already unset here, so a skip does not leave them set for later tests in
  // this process.
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;

  const std::string origin = std::string("http://") + kHost + ":" + std::to_string(kPort);
  // An ASSERT that fails in this lambda returns from the lambda only, so the agent is still
  // stopped and the store file still checked below.
  auto ran = t.ns.run_inside([&] {
    const HttpHeaders json = {{"Content-Type", "application/json"}};
    auto paired = request("POST", "/api/pair", json, nlohmann::json{{"code", t.code}}.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string token = paired.json().value("session_token", "");
    const HttpHeaders bearer = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};

    auto anonymous = request("POST", "/system/reboot", json);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.json(), error_body("REBOOT_NOT_AUTHORIZED", "Authentication required"));
    // The body is judged before the session.
    auto bad = request("POST", "/system/reboot", json, R"({"reconnect":false,"x":1})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), error_body("REBOOT_INVALID_REQUEST", "Malformed restart request"));
    // A session that is not the Admin yet (no /ws connection).
    auto not_admin = request("POST", "/system/reboot", bearer);
    EXPECT_EQ(not_admin.status, 403);
    EXPECT_EQ(not_admin.json(),
              error_body("REBOOT_NOT_AUTHORIZED", "Only the Admin may request Remote Reboot"));

    auto ws = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", origin}});
    ASSERT_TRUE(ws) << ws.error().message;
    ASSERT_TRUE(ws->send_text(nlohmann::json{{"type", "session_auth"}, {"token", token}}.dump()));
    // Wait for this reply before the next request: the same bearer was refused as not the Admin
    // just above, while it had no /ws connection. `ws` stays in scope so that the connection lasts
    // through the requests below.
    ASSERT_TRUE(testkit::next_of_type(*ws, "session_auth_ok").has_value());

    // The status is 403 as for the non-Admin, so only the body shows that this refusal is about
    // reconnect.
    auto deferred = request("POST", "/system/reboot", bearer, R"({"reconnect":true})");
    EXPECT_EQ(deferred.status, 403);
    EXPECT_EQ(deferred.json(),
              error_body("F08_DEFERRED", "Automatic reboot and reconnect is unavailable in this release"));
    // Without a body no reconnect is asked for, so the Admin's request gets as far as the missing
    // helper.
    auto unavailable = request("POST", "/system/reboot", bearer);
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_EQ(unavailable.json(),
              error_body("REBOOT_HELPER_UNAVAILABLE", "Remote Reboot helper is unavailable"));

    // Redeeming carries no session token, yet the answer is the deferred refusal and not 401.
    auto redeem = request("POST", "/api/reboot/reconnect/redeem", json,
                          R"({"operation_id":"op","target_id":"t","ticket":"x"})");
    EXPECT_EQ(redeem.status, 403);
    EXPECT_EQ(redeem.json(),
              error_body("F08_DEFERRED", "Automatic reboot and reconnect is unavailable in this release"));
    EXPECT_EQ(request("POST", "/api/reboot/reconnect/redeem", json, R"({"operation_id":"op"})").status, 422);
    // 5000 spaces are no valid JSON either, so 413 rather than 422 shows that the size limit comes
    // first.
    EXPECT_EQ(request("POST", "/api/reboot/reconnect/redeem", json, std::string(5000, ' ')).status, 413);
  });
  EXPECT_TRUE(ran.has_value());
  t.agent.send_signal(SIGTERM);
  EXPECT_TRUE(t.agent.wait_exit(20s));
  // Checked only after the agent has been waited for, so a file written during shutdown would be
  // caught too.
  EXPECT_FALSE(std::filesystem::exists(store));
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
