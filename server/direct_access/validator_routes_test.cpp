// The Direct Access routes through the agent's whole route table: the
// entrance's uniform 404, the validator conventions (token header, key,
// nonce and signature texts) and the refusals of the enrollment, presence,
// decision and lifecycle routes that a simulated validator meets.
#include "server/direct_access/validator_routes.hpp"

#include <gtest/gtest.h>

#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"
#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/services.hpp"
#include "server/direct_access/test_services.hpp"
#include "server/direct_access/validator_operations.hpp"
#include "server/http/testing.hpp"
#include "shared/base/base64.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/validator_simulator.hpp"

namespace virelant::direct_access {
namespace {

using http::Headers;
using http::Method;
using nlohmann::json;

// The endpoint's own authority in the plain-HTTP setup. Requests carry it as Host unless a test
// overrides it, usually with the agent's own "localhost:19826".
constexpr std::string_view kHost = "da.test:8080";
// The one address listed as a trusted proxy. In the HTTPS setup it is also the peer of each
// request, so that the forwarded headers count.
constexpr std::string_view kProxy = "10.9.9.9";

// Fixture that runs requests through the agent's main-listener router over services kept in a
// temporary directory. The tests share an order: `configure` stores an inactive endpoint, `enroll`
// adds a device, `activate` opens the endpoint, and `presence` then trades a signed challenge for
// a token. Tests also act on `s_` directly to play the parts that have no route here, such as the
// desktop side.
class DirectAccessRoutes : public ::testing::Test {
 protected:
  // A verified endpoint, inactive until activate(); `https` puts it behind
  // the trusted proxy.
  void configure(bool https = false) {
    s_ = std::make_shared<DirectAccessServices>(test_services::settings_in(dir_.path(), true, false));
    state_ = std::make_shared<AppState>();
    // Both members point at the same services object as `s_`, so a change a test makes through
    // `s_` is what the routes see on the next request.
    state_->direct_access = s_;
    state_->direct_access_services = s_;
    state_->target_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    state_->mode_requires_pairing = true;
    state_->cached_page = "<html>page</html>";
    auto v = test_services::verified_endpoint();
    // The ready-made endpoint serves the HTTPS case as it is; the plain case swaps in an http
    // address, so cookies are expected without the Secure flag.
    if (!https) v.endpoint = *parse_endpoint("http://" + std::string(kHost));
    ASSERT_TRUE(store_verified_inactive_initial(*s_->config, v));
    https_ = https;
    // Taken from the stored endpoint rather than from `kHost`, because the HTTPS endpoint keeps
    // its own authority.
    host_ = v.endpoint.authority();
    request_security::SecurityConfig security;
    security.allowed_hosts = {"localhost:19826"};
    security.trusted_proxy_ips = {boost::asio::ip::make_address(kProxy)};
    // Built last and rebuilt on each call: the router is given the current `state_`, so one left
    // over from an earlier `configure` would go on serving the earlier state.
    router_ = agent::build_router_for_ingress(state_, security, dir_.path(),
                                              agent::upload_body_limit(50ull << 20, 5),
                                              request_security::RequestIngress::MainListener);
  }
  void SetUp() override { configure(); }

  // Enrolls on the service directly, skipping the browser link, cookie and candidate steps that
  // `EnrollmentCandidateRules` covers.
  void enroll(const testkit::ValidatorSimulator& device) {
    ASSERT_TRUE(s_->validator->enroll(device.public_key(), "Phone"));
  }
  // Activates the stored endpoint and returns only the path of the entrance link. Tests enroll a
  // device first. The credential is moved out of the outcome, so the link can be taken from it
  // once.
  std::string activate() {
    auto outcome = activate_verified_with_validator(*s_->config, *s_->validator);
    EXPECT_EQ(outcome.kind, ActivationOutcome::Kind::Activated);
    const std::string link(std::move(*outcome.credential).into_secure_link().view());
    return link.substr(link.find("/c/"));
  }

  // Sends one request as a client of the endpoint would. By default it comes from loopback with
  // the endpoint's Host; in the HTTPS setup it comes from the trusted proxy with forwarded
  // headers.
  http::Response send(Method method, const std::string& target, Headers extra = {}, std::string body = {}) {
    Headers headers{{"Host", host_}};
    std::string peer = "127.0.0.1";
    if (https_) {
      headers.add("x-forwarded-for", "198.51.100.4");
      headers.add("x-forwarded-proto", "https");
      peer = kProxy;
    }
    if (!body.empty()) headers.add("content-type", "application/json");
    // Applied last and with `set`, so a test's own Host replaces the default instead of standing
    // beside it as a second value.
    for (const auto& [n, v] : extra) headers.set(n, v);
    return http::testing::handle(*router_,
                                 http::Request::make(method, target, std::move(headers), std::move(body),
                                                     boost::asio::ip::make_address(peer)));
  }
  // A braced list of name and value pairs becomes a JSON object here; a test that wants an array
  // body has to say `json::array`.
  http::Response post(const std::string& target, const json& body, Headers extra = {}) {
    return send(Method::Post, target, std::move(extra), body.dump());
  }

  // A live validator token from the presence routes.
  Headers presence(const testkit::ValidatorSimulator& device) {
    const auto challenge = send(Method::Post, "/api/validator/presence/challenge");
    EXPECT_EQ(challenge.status, 200) << challenge.body_text();
    const auto message = message_of(challenge);
    // The signature covers the decoded challenge bytes, not their base64 text. The endpoint must
    // be active and `device` must be the enrolled one, or the confirmation is refused.
    const auto confirmed = post("/api/validator/presence/confirm",
                                {{"nonce", nonce_hex(message)}, {"signature", device.sign_text(message)}});
    EXPECT_EQ(confirmed.status, 200) << confirmed.body_text();
    return {{"x-virelant-validator-authorization",
             "Bearer " + json::parse(confirmed.body_text())["validator_authority"].get<std::string>()}};
  }

  static std::vector<std::uint8_t> message_of(const http::Response& r) {
    return *base::base64url_decode(json::parse(r.body_text())["challenge"].get<std::string>());
  }
  // Cuts the nonce out of the signed message: 32 bytes that end 8 bytes before the end. In a
  // message of 100 bytes these are bytes 60 to 91, giving 64 digits. The message must hold at
  // least 40 bytes, or the start iterator falls before the buffer.
  static std::string nonce_hex(const std::vector<std::uint8_t>& message) {
    std::string out;
    for (auto it = message.end() - 40; it != message.end() - 8; ++it) {
      static constexpr char kHex[] = "0123456789abcdef";
      // High half first, so the byte 0x0F gives "0f", the order `hex_decode_32` reads.
      out += kHex[*it >> 4];
      out += kHex[*it & 15];
    }
    return out;
  }
  // Compares the whole body, so an extra field fails as well as a changed message. These errors
  // are also expected to carry no cache-control header, unlike the successful candidate answer.
  static void expect_error(const http::Response& r, int status, std::string_view error) {
    EXPECT_EQ(r.status, status) << r.body_text();
    EXPECT_EQ(r.body_text(), (json{{"error", error}}.dump()));
    EXPECT_FALSE(r.headers.contains("cache-control"));
  }
  // Flattens status, headers in their order and body into one text. Two refusals that must not be
  // told apart can then be compared whole, so that even a reordered header shows up.
  static std::string wire(const http::Response& r) {
    std::string out = std::to_string(r.status) + "\n";
    for (const auto& [n, v] : r.headers) out += n + ": " + v + "\n";
    return out + std::string(r.body_text());
  }

  // Declared before the services, so it is destroyed after them: their settings point into this
  // directory.
  testkit::TempDir dir_ = testkit::temp_dir("da-routes");
  std::shared_ptr<DirectAccessServices> s_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const http::Router> router_;
  std::string host_;
  bool https_ = false;
  // The device most tests enroll. A simulator made inside a test stands for a different key: an
  // impostor, a rival candidate or a replacement.
  testkit::ValidatorSimulator phone_;
};

TEST(ValidatorConventions, TokenHeaderNonceAndKeyTexts) {
  const auto token = [](std::vector<std::string> values) {
    Headers h;
    for (auto& v : values) h.add("x-virelant-validator-authorization", v);
    return extract_validator_capability_opt(h);
  };
  EXPECT_EQ(token({"Bearer abc"}), "abc");
  // With two headers the first one counts; the second is ignored rather than making the request
  // invalid.
  EXPECT_EQ(token({"Bearer abc", "Bearer other"}), "abc");
  // In turn: an empty token, a lower-case scheme, a missing space, a DEL character and a character
  // outside ASCII.
  for (const auto& refused : {"Bearer ", "bearer abc", "Bearerabc", "Bearer a\x7f", "Bearer \xc3\xa9"})
    EXPECT_FALSE(token({refused})) << refused;
  EXPECT_FALSE(token({}));

  const std::string upper(64, 'A');
  EXPECT_TRUE(hex_decode_32(upper));
  EXPECT_EQ((*hex_decode_32("0f" + std::string(62, '0')))[0], 0x0F);
  // The first two fail on length. The other three are 64 bytes long, the last because its first
  // character takes two bytes, so a length check alone would let them through.
  for (const auto& bad : {std::string(63, 'a'), std::string(65, 'a'), "g" + std::string(63, 'a'),
                          "+" + std::string(63, 'a'), "\xc3\xa9" + std::string(62, 'a')})
    EXPECT_FALSE(hex_decode_32(bad)) << bad;

  testkit::ValidatorSimulator device;
  const std::string key = device.public_key_text();
  EXPECT_EQ(decode_candidate_key(key), device.public_key());
  // A 1 followed by 31 zero bytes encodes the curve's identity point. Decoding accepts it; the
  // refusal comes later, in the candidate route, as "invalid candidate".
  std::array<std::uint8_t, 32> identity_point{1};
  EXPECT_TRUE(decode_candidate_key(base::base64url_encode(std::span<const std::uint8_t>(identity_point))))
      << "a weak key still decodes";
  std::array<std::uint8_t, 33> long_key{};
  // A key is 43 characters. The cases are padding, a character of the standard alphabet, one
  // character too few, 33 bytes, and a text that decodes properly to 32 bytes ("Q" is 010000, so
  // its two spare bits are zero) but names no curve point.
  for (const auto& bad :
       {key + "=", std::string("+") + key.substr(1), key.substr(0, 42),
        base::base64url_encode(std::span<const std::uint8_t>(long_key)), std::string(42, 'A') + "Q"})
    EXPECT_FALSE(decode_candidate_key(bad)) << bad;
}

TEST_F(DirectAccessRoutes, EntranceFailuresAreOneAnswerAndOnlyAWrongSecretLogs) {
  enroll(phone_);
  const std::string path = activate();
  ASSERT_TRUE(deactivate_for(*s_->config, StopReason::ExplicitDisable));
  // Inactive: the right secret gets the same answer, and nothing is logged.
  logging::flush_client_lines();
  // Capturing starts after the flush above, so coalesced lines from earlier activity cannot land
  // in it and spoil the check that nothing was logged.
  logging::ScopedLogCapture capture;
  const auto inactive = send(Method::Get, path, {{"Host", "localhost:19826"}});
  EXPECT_FALSE(capture.contains("Direct Access entrance"));

  const auto reactivated = activate();
  std::string wrong = reactivated;
  // Changes just the last character and always to a different one, so the wrong secret keeps the
  // length and shape of the right one.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const auto refused = send(Method::Get, wrong);
  EXPECT_EQ(wire(refused), wire(inactive));
  EXPECT_EQ(wire(refused), wire(entrance_generic_failure()));
  EXPECT_TRUE(capture.contains("Direct Access entrance attempt rejected (path=/c/[REDACTED])"));
  // `substr(3)` drops "/c/", leaving the secret alone to be searched for in each captured line.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find(wrong.substr(3)), std::string::npos);

  // Each entry issues a new token; a plain-HTTP request gets no Secure flag.
  const auto first = send(Method::Get, reactivated);
  const auto second = send(Method::Get, reactivated);
  ASSERT_EQ(first.status, 303);
  EXPECT_NE(first.headers.get("set-cookie"), second.headers.get("set-cookie"));
  EXPECT_FALSE(first.headers.get("set-cookie")->ends_with("; Secure"));
  std::vector<std::string> names;
  for (const auto& [n, v] : first.headers) names.push_back(n);
  // The comparison is on order as well as on names, so moving a header in the entrance answer
  // fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"location", "cache-control", "pragma", "referrer-policy",
                                             "set-cookie", "content-type"}));
}

TEST_F(DirectAccessRoutes, ForwardedHttpsEntranceAndBootstrapCookiesAreSecure) {
  // Replaces the plain-HTTP setup that `SetUp` has already made, router included.
  configure(true);
  auto started = start_validator_enrollment(*s_);
  ASSERT_TRUE(started);
  const std::string url(started->enrollment_url.view());
  const auto opened = send(Method::Get, url.substr(url.find("/validator/enroll/")));
  ASSERT_EQ(opened.status, 303) << opened.body_text();
  // Max-Age is what remains of the enrollment's 300 seconds, so a second that ticks over between
  // start and request gives 299.
  EXPECT_TRUE(opened.headers.get("set-cookie")->ends_with("; Max-Age=300; Secure") ||
              opened.headers.get("set-cookie")->ends_with("; Max-Age=299; Secure"))
      << *opened.headers.get("set-cookie");
  // Ends the open enrollment before the phone is enrolled directly on the service.
  s_->enrollment->cancel(started->enrollment_id);
  enroll(phone_);
  const auto entered = send(Method::Get, activate());
  ASSERT_EQ(entered.status, 303);
  EXPECT_TRUE(entered.headers.get("set-cookie")->ends_with("; Max-Age=600; Secure"));
}

TEST_F(DirectAccessRoutes, EnrollmentCandidateRules) {
  auto started = start_validator_enrollment(*s_);
  ASSERT_TRUE(started);
  const std::string url(started->enrollment_url.view());
  const std::string link = url.substr(url.find("/validator/enroll/"));
  // Another host, even the agent's own, is refused.
  EXPECT_EQ(wire(send(Method::Get, link, {{"Host", "localhost:19826"}})), wire(entrance_generic_failure()));
  // The host matches in any letter case. This also shows that the refused attempt on the other
  // host did not use the link up.
  const auto opened = send(Method::Get, link, {{"Host", "DA.TEST:8080"}});
  ASSERT_EQ(opened.status, 303);
  const auto set_cookie = *opened.headers.get("set-cookie");
  // Keeps the name and value before the first ";" and drops the attributes. The unrelated "a=b" in
  // front checks that the cookie is found when it is not first.
  const Headers cookie{{"Cookie", "a=b; " + std::string(set_cookie.substr(0, set_cookie.find(';')))}};
  // The link works once; from here on the cookie stands for the enrollment.
  EXPECT_EQ(send(Method::Get, link).status, 404);

  const auto page = send(Method::Get, "/validator/enroll", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body_text(), "<html>page</html>");
  EXPECT_EQ(page.headers.get("cache-control"), "no-cache, no-store, must-revalidate");

  testkit::ValidatorSimulator other;
  const std::string key = phone_.public_key_text();
  const std::string three_bytes = "\xe2\x82\xac";  // one character of three bytes
  std::string ninety;
  // 30 characters of 3 bytes make 90 bytes. The label is refused although it is far below 80
  // characters, because the limit counts bytes.
  for (int i = 0; i < 30; ++i) ninety += three_bytes;
  struct Case {
    json body;
    int status;
    std::string error;
  };
  // A key that does not decode has its own message. A weak key and a bad label share "invalid
  // candidate".
  const std::vector<Case> refused = {
      {{{"public_key", key.substr(0, 42)}}, 400, "invalid candidate public key"},
      {{{"public_key",
         base::base64url_encode(std::span<const std::uint8_t>(std::array<std::uint8_t, 32>{1}))}},
       400,
       "invalid candidate"},
      {{{"public_key", key}, {"display_label", std::string(81, 'x')}}, 400, "invalid candidate"},
      {{{"public_key", key}, {"display_label", ninety}}, 400, "invalid candidate"},
      {{{"public_key", key}, {"display_label", "a\tb"}}, 400, "invalid candidate"},
  };
  // None of these refusals takes up the enrollment's single candidate place, or the valid
  // submission below would fail.
  for (const auto& c : refused)
    expect_error(post("/api/validator/enrollment/candidate", c.body, cookie), c.status, c.error);
  // An unknown field is refused while the body is read, hence 422 instead of the 400 of the
  // handler's own checks.
  EXPECT_EQ(post("/api/validator/enrollment/candidate", {{"public_key", key}, {"name", "x"}}, cookie).status,
            422);

  const auto stored = post("/api/validator/enrollment/candidate",
                           {{"public_key", key}, {"display_label", std::string(80, 'x')}}, cookie);
  ASSERT_EQ(stored.status, 200) << stored.body_text();
  EXPECT_EQ(stored.headers.get("cache-control"), "no-store");
  // The record may also come as an array in field order. Sending the same key again succeeds but
  // changes nothing: the label from the first submission stays.
  const auto again = post("/api/validator/enrollment/candidate", json::array({key, "   "}), cookie);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body_text())["display_label"], std::string(80, 'x'));
  expect_error(post("/api/validator/enrollment/candidate", {{"public_key", other.public_key_text()}}, cookie),
               409, "candidate already submitted");
  // The confirmation comes from the server side, not the browser. Afterwards the cookie can still
  // read the state, but a further candidate gets the generic answer.
  ASSERT_TRUE(confirm_validator_enrollment(*s_, started->enrollment_id));
  EXPECT_EQ(json::parse(send(Method::Get, "/api/validator/enrollment", cookie).body_text())["state"],
            "completed");
  EXPECT_EQ(wire(post("/api/validator/enrollment/candidate", {{"public_key", key}}, cookie)),
            wire(entrance_generic_failure()));
}

TEST_F(DirectAccessRoutes, PresenceAndDecisionRefusals) {
  enroll(phone_);
  expect_error(send(Method::Post, "/api/validator/presence/challenge", {{"Host", "localhost:19826"}}), 403,
               "Direct Access is inactive");
  activate();
  // A wrong signature spends the challenge.
  const auto challenge = send(Method::Post, "/api/validator/presence/challenge");
  const auto message = message_of(challenge);
  testkit::ValidatorSimulator impostor;
  // The impostor signs the right message with the right nonce, so only the key is wrong.
  const json wrong{{"nonce", nonce_hex(message)}, {"signature", impostor.sign_text(message)}};
  expect_error(post("/api/validator/presence/confirm", wrong), 401, "Signature verification failed");
  expect_error(post("/api/validator/presence/confirm",
                    {{"nonce", nonce_hex(message)}, {"signature", phone_.sign_text(message)}}),
               400, "Challenge invalid or expired");
  // The challenge is already spent, yet the cases below report faults of form: nonce and signature
  // texts are checked before the challenge is looked up.
  const std::string sig = phone_.sign_text(message);
  expect_error(post("/api/validator/presence/confirm", {{"nonce", "zz"}, {"signature", sig}}), 400,
               "invalid nonce");
  expect_error(
      post("/api/validator/presence/confirm", {{"nonce", nonce_hex(message)}, {"signature", sig + "="}}), 400,
      "invalid signature encoding");
  // A signature of 64 bytes takes 86 characters. Cut to 84 it still decodes, to 63 bytes, and so
  // reaches the length check.
  expect_error(post("/api/validator/presence/confirm",
                    {{"nonce", nonce_hex(message)}, {"signature", sig.substr(0, 84)}}),
               400, "invalid signature length");
  EXPECT_EQ(post("/api/validator/presence/confirm", {{"nonce", nonce_hex(message)}}).status, 422);

  const auto token = presence(phone_);
  expect_error(send(Method::Get, "/api/validator/pending"), 401,
               "Validator authorization missing, expired, or invalid");
  EXPECT_EQ(send(Method::Get, "/api/validator/pending", token).body_text(), "[]");
  // The pending id "x" does not exist either, so this answer shows that the decision's spelling,
  // case included, is checked before the lookup.
  expect_error(post("/api/validator/pending/x/decision/challenge", {{"decision", "Allow"}}, token), 400,
               "decision must be allow or deny");
  expect_error(post("/api/validator/pending/x/decision/challenge", {{"decision", "allow"}}, token), 404,
               "Pending request not found or not eligible");
  // A second presence makes the first token stale.
  presence(phone_);
  expect_error(send(Method::Get, "/api/validator/pending", token), 401,
               "Validator authorization missing, expired, or invalid");
}

TEST_F(DirectAccessRoutes, DirectLifecycleReplacementAppliesTheLabelRules) {
  enroll(phone_);
  activate();
  const auto session = create_session(*state_).token;
  // Not on the validator control surface: a Viewer reaches these on the agent's own host.
  auto headers = presence(phone_);
  // The direct road needs two credentials at once: the session in `authorization` and the
  // validator token in its own header.
  headers.set("authorization", "Bearer " + session);
  headers.set("Host", "localhost:19826");
  testkit::ValidatorSimulator tablet;
  const json ask{{"action", "replace"}, {"candidate_public_key", tablet.public_key_text()}};

  expect_error(post("/api/validator/lifecycle/challenge", {{"action", "Replace"}}, headers), 400,
               "action must be replace or delete");
  expect_error(post("/api/validator/lifecycle/challenge",
                    {{"action", "replace"}, {"candidate_public_key", phone_.public_key_text()}}, headers),
               400, "candidate public key must differ from the current Validator key");
  Headers no_session = headers;
  no_session.set("authorization", "Bearer nope");
  expect_error(post("/api/validator/lifecycle/challenge", ask, no_session), 401,
               "Session expired, revoked, or invalid");

  const auto challenge = post("/api/validator/lifecycle/challenge", ask, headers);
  ASSERT_EQ(challenge.status, 200) << challenge.body_text();
  const auto message = message_of(challenge);
  json confirm = ask;
  confirm["nonce"] = json::parse(challenge.body_text())["nonce"];
  // The enrolled phone signs, not the tablet: the current key has to approve its own replacement.
  confirm["signature"] = phone_.sign_text(message);
  // A label that breaks the enrollment rules is refused before the challenge is spent.
  for (const auto& label : {std::string(81, 'x'), std::string("a\x01")}) {
    confirm["display_label"] = label;
    expect_error(post("/api/validator/lifecycle/confirm", confirm, headers), 400, "invalid display label");
  }
  // Spaces around the label are trimmed before it is stored. The nonce still works, which proves
  // that the two refusals above did not spend it.
  confirm["display_label"] = "  Tablet  ";
  const auto replaced = post("/api/validator/lifecycle/confirm", confirm, headers);
  ASSERT_EQ(replaced.status, 200) << replaced.body_text();
  EXPECT_EQ(json::parse(replaced.body_text())["validator_id"], *s_->validator->validator_id());
  EXPECT_EQ(s_->validator->identity()->display_label, "Tablet");
  EXPECT_EQ(s_->validator->public_key(), tablet.public_key());
  // The runtime authority went with the old validator.
  expect_error(post("/api/validator/lifecycle/challenge", ask, headers), 403,
               "Live Validator presence required");
}

TEST_F(DirectAccessRoutes, ApprovedRemovalThroughTheApprovalRoutes) {
  enroll(phone_);
  activate();
  const auto token = presence(phone_);
  EXPECT_EQ(send(Method::Get, "/api/validator/lifecycle/pending", token).body_text(), R"({"pending":false})");
  const auto context = lifecycle_start_context(*s_, state_->target_id);
  ASSERT_TRUE(context);
  // Stands in for the desktop, which has no route in this test. The request is tied to the target
  // and generation read just before.
  const auto request_id =
      *s_->lifecycle->start_request(LifecycleAction::Delete, context->target_id, context->generation);
  const auto pending = json::parse(send(Method::Get, "/api/validator/lifecycle/pending", token).body_text());
  EXPECT_EQ(pending["request_id"], request_id);
  EXPECT_EQ(pending["action"], "delete");
  EXPECT_EQ(pending["status"], "pending");

  expect_error(
      post("/api/validator/lifecycle/approve", {{"request_id", request_id}, {"decision", "Approve"}}, token),
      400, "decision must be 'approve' or 'deny'");
  expect_error(
      post("/api/validator/lifecycle/approve", {{"request_id", "other"}, {"decision", "approve"}}, token),
      404, "No pending lifecycle request");
  // Approving only hands out a challenge to sign; the validator stays enrolled until the signed
  // confirmation below.
  const auto approve =
      post("/api/validator/lifecycle/approve", {{"request_id", request_id}, {"decision", "approve"}}, token);
  ASSERT_EQ(approve.status, 200) << approve.body_text();
  const auto message = message_of(approve);
  const std::string nonce = json::parse(approve.body_text())["nonce"];
  json confirm{{"request_id", request_id},
               {"decision", "approve"},
               {"nonce", nonce},
               {"signature", phone_.sign_text(message)}};
  json bad = confirm;
  bad["nonce"] = "xyz";
  // Nonce and decision are both wrong here, and the expected answer names the nonce: it is checked
  // first.
  bad["decision"] = "nope";
  expect_error(post("/api/validator/lifecycle/confirm-approval", bad, token), 400, "invalid nonce");
  bad = confirm;
  // "+" and "/" belong to the standard base64 alphabet, not the URL-safe one.
  bad["signature"] = "+/";
  expect_error(post("/api/validator/lifecycle/confirm-approval", bad, token), 400, "invalid signature");
  bad = confirm;
  // The challenge was issued for "approve" and cannot confirm "deny". The mismatch does not spend
  // it, since the same nonce succeeds below.
  bad["decision"] = "deny";
  expect_error(post("/api/validator/lifecycle/confirm-approval", bad, token), 400,
               "Challenge expired or invalid");

  const auto removed = post("/api/validator/lifecycle/confirm-approval", confirm, token);
  EXPECT_EQ(removed.status, 200) << removed.body_text();
  EXPECT_EQ(removed.body_text(), R"({"status":"approved_and_deleted"})");
  EXPECT_FALSE(s_->validator->validator_id());
  // With no validator left, the old token gets 404 instead of the 401 for a stale token.
  expect_error(send(Method::Get, "/api/validator/lifecycle/pending", token), 404,
               "No Trusted Validator enrolled");
}

}  // namespace
}  // namespace virelant::direct_access
