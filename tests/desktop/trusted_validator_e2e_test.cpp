// The Trusted Validator commands through the runner, as the created user:
// a real agent behind the edge proxy (127.0.0.1:18080), the enrollment link
// and its QR code, the simulated validator device claiming it, the lifecycle
// start, and the credential channel refused when its socket is not private.
#include <fstream>

#include "tests/desktop/desktop_as_user.hpp"
#include "tests/support/edge_proxy.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/qr_image.hpp"
#include "tests/support/validator_simulator.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEdgeHost = "127.0.0.1:18080";
const std::string kEdgeOrigin = "http://127.0.0.1:18080";
constexpr std::string_view kChannelUnavailable =
    "The local credential channel is unavailable; enrollment was not started.";

ordered failure(std::string_view category, std::string_view message) {
  return ordered{{"category", category}, {"message", message}};
}

class TrustedValidatorE2e : public DesktopAsUser {
 protected:
  // A request to the edge from inside the namespace, as the device's browser sends it.
  HttpResponse edge(const std::string& method, const std::string& target, HttpHeaders headers = {},
                    const std::string& body = {}) {
    headers.add("Host", std::string(kEdgeHost));
    if (method == "POST") headers.add("Origin", kEdgeOrigin);
    if (!body.empty()) headers.add("Content-Type", "application/json");
    std::expected<HttpResponse, std::string> answer = std::unexpected(std::string("not sent"));
    const auto inside = ns_->run_inside(
        [&] { answer = testkit::http_request("127.0.0.1", 18080, method, target, headers, body); });
    EXPECT_TRUE(inside) << inside.error();
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(HttpResponse{});
  }

  // Every file below the home folder that holds `secret`.
  std::vector<std::string> files_holding(const std::string& secret) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(user_->home(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(secret) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
  }
};

TEST_F(TrustedValidatorE2e, IdsOutsideOneTo128BytesAreRefusedWithoutAnAgent) {
  Desktop d = start_desktop();
  for (const std::string& id : {std::string(), std::string(129, 'e')}) {
    EXPECT_EQ(d.err("get_trusted_validator_enrollment_status", {{"enrollmentId", id}}),
              "Enrollment is unavailable.");
  }
  EXPECT_FALSE(fs::exists(folder() / "direct-access-desktop-request.json"));
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(TrustedValidatorE2e, EnrollsTheSimulatedDeviceThroughTheQrLinkAndStartsARemoval) {
  auto proxy = testkit::EdgeProxy::start(ns_->name());
  ASSERT_TRUE(proxy) << proxy.error();
  Desktop d = start_desktop();
  const ordered agent =
      d.call("ensure_agent_for_direct_access", json::object(), 90s).value("ok", ordered::object());
  ASSERT_EQ(agent.value("state", ""), "running") << agent.dump();
  const ordered verified = d.ok("verify_direct_access_endpoint", {{"endpoint", kEdgeHost}});
  ASSERT_EQ(verified.value("status", ""), "verified") << verified.dump();

  // The enrollment start: its four keys in order, the link on the edge's origin.
  const ordered started = d.ok("start_trusted_validator_enrollment");
  std::vector<std::string> keys;
  for (const auto& [key, value] : started.items()) keys.push_back(key);
  ASSERT_EQ(keys, (std::vector<std::string>{"enrollment_id", "expires_in", "qr_svg", "enrollment_url"}));
  const std::string link = started["enrollment_url"];
  ASSERT_TRUE(link.starts_with(kEdgeOrigin + "/")) << link;
  EXPECT_GT(started["expires_in"].get<std::uint64_t>(), 0u);

  // The QR code: a square of at least 320 px that decodes to the link.
  const std::string svg = started["qr_svg"];
  const auto size = testkit::svg_size(svg);
  EXPECT_EQ(size.width, size.height);
  EXPECT_GE(size.width, 320);
  EXPECT_EQ(testkit::decode_svg_qr(svg), link);

  // The device opens the link and submits its key.
  testkit::ValidatorSimulator device;
  const auto opened = edge("GET", link.substr(kEdgeOrigin.size()));
  ASSERT_EQ(opened.status, 303) << opened.body;
  const std::string cookie = opened.headers.get("set-cookie").value_or("");
  ASSERT_TRUE(cookie.starts_with("virelant_validator_enrollment=")) << cookie;
  const HttpHeaders claimed{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  const auto submitted =
      edge("POST", "/api/validator/enrollment/candidate", claimed,
           R"({"public_key":")" + device.public_key_text() + R"(","display_label":"Desk Phone"})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;

  const std::string id = started["enrollment_id"];
  const ordered ready = d.ok("get_trusted_validator_enrollment_status", {{"enrollmentId", id}});
  EXPECT_EQ(ready["state"], "candidate_ready");
  EXPECT_EQ(ready["display_label"], "Desk Phone");
  EXPECT_EQ(ready["candidate_fingerprint"], device.fingerprint());
  EXPECT_EQ(d.ok("confirm_trusted_validator_enrollment", {{"enrollmentId", id}})["state"], "completed");

  // With Direct Access on, a removal waits for the validator's approval; cancelled, it answers null.
  const ordered enabled = d.ok("enable_direct_access");
  const ordered removal = d.ok("start_validator_removal");
  EXPECT_EQ(removal["action"], "delete") << removal.dump();
  EXPECT_EQ(removal["status"], "pending");
  EXPECT_EQ(d.ok("cancel_validator_lifecycle", {{"lifecycleRequestId", removal["request_id"]}}), ordered());
  EXPECT_EQ(d.err("start_replacement_validator_enrollment", {{"lifecycleRequestId", ""}}),
            failure("not_started", "Invalid lifecycle request ID."));

  // A socket that is not private to the user, or a link to it, is no channel.
  const std::string socket = (folder() / "direct-access-credential.sock").string();
  as_user("chmod 660 \"$1\"", {socket});
  EXPECT_EQ(d.err("start_trusted_validator_enrollment"), failure("not_started", kChannelUnavailable));
  as_user("chmod 600 \"$1\" && mv \"$1\" \"$1.real\" && ln -s \"$1.real\" \"$1\"", {socket});
  EXPECT_EQ(d.err("start_trusted_validator_enrollment"), failure("not_started", kChannelUnavailable));

  // The enrollment secret (the link's last segment) is nowhere but in the answer.
  const std::string secret = link.substr(link.rfind('/') + 1);
  ASSERT_GE(secret.size(), 20u);
  const ordered status = d.ok("get_server_status");
  EXPECT_EQ(status.dump().find(secret), std::string::npos);
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
  for (const auto& line : d.process().stderr_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_EQ(files_holding(secret), std::vector<std::string>{});
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID
