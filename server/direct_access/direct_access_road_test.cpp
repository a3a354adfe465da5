// The whole road of a Direct Access visitor on loopback, through the real
// route table and HTTP server on the proxy-ingress listener, the test
// standing in for the edge proxy (it adds the forwarded headers): the
// endpoint is verified by the probe,
// a simulated validator enrolls through the browser routes, the visitor
// enters, pairs and waits, the validator approves with a signed decision,
// the visitor redeems its session and opens /ws with it, and a rotated
// entrance turns the old link into the uniform 404. The desktop's steps
// (starting and confirming the ceremony, activation, rotation) are the
// operations the desktop channels call.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/agent/router.hpp"
#include "server/agent/test_stream_state.hpp"
#include "server/core/app_state.hpp"
#include "server/core/pairing_code.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/store_file.hpp"
#include "server/direct_access/test_services.hpp"
#include "server/direct_access/validator_operations.hpp"
#include "server/direct_access/validator_routes.hpp"
#include "server/http/server.hpp"
#include "server/media/capture_health.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/secret.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/validator_simulator.hpp"
#include "tests/support/ws_client.hpp"

namespace virelant::direct_access {
namespace {

namespace net = boost::asio;
using testkit::HttpHeaders;
using testkit::HttpResponse;
using namespace std::chrono_literals;

constexpr std::string_view kPairingCode = "482916";

// What the edge proxy adds to every request it forwards.
void add_forwarded(HttpHeaders& headers) {
  // This address comes back later as the pending connection's source_peer and as the key in the
  // rate limiter. The protocol below matches the plain http origin the test uses.
  headers.add("X-Forwarded-For", "127.0.0.1");
  headers.add("X-Forwarded-Proto", "http");
}

// The probe's HTTP leg through the edge: the pinned address, the forwarded headers.
class EdgeProbeHttp final : public ProbeHttp {
 public:
  std::expected<ProbeExchange, ProbeClientError> exchange(std::string_view url,
                                                          const std::optional<ProbePin>& pin,
                                                          std::span<const std::uint8_t> body,
                                                          const ProbeClientSettings&,
                                                          std::chrono::milliseconds timeout) override {
    // The connection goes to the pinned address and nowhere else. Without a pin there is nothing
    // to connect to, so the probe fails instead of resolving the name itself.
    if (!pin) return std::unexpected(ProbeClientError{false, true, "no pin", "no pin"});
    const auto authority_start = url.find("//") + 2;
    const auto path_start = url.find('/', authority_start);
    HttpHeaders headers{{"Host", std::string(url.substr(authority_start, path_start - authority_start))}};
    add_forwarded(headers);
    auto answer = testkit::http_request(pin->address.to_string(), pin->port, "POST",
                                        std::string(url.substr(path_start)), headers,
                                        std::string(body.begin(), body.end()), timeout);
    if (!answer) return std::unexpected(ProbeClientError{false, true, answer.error(), answer.error()});
    // Any HTTP answer counts as an exchange, whatever its status. Only a failed transport is
    // reported as an error, and judging the answer is left to the probe.
    return ProbeExchange{answer->status, answer->body};
  }
};

// The server runs on three threads of io_ while the test body acts as visitor, validator and
// desktop from the main thread. Everything the handlers need is put in place before those threads
// start.
class DirectAccessRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = test_services::services_in(dir_.path());
    state_->direct_access = services_;
    state_->direct_access_services = services_;
    state_->target_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    state_->mode_requires_pairing = true;
    state_->access_mode = AccessMode::Tailscale;
    state_->cached_page = "<html>page</html>";
    session::install_live_state(state_, session::PresenceConfig{});
    state_->capture_health = std::make_shared<const media::CaptureHealth>();
    agent::test_stream_state::install(*state_);
    install_pairing_code(state_->pairing, std::string(kPairingCode));

    // Port 0 lets the system choose a free port. The host name, the allowed lists and the links
    // all contain the port, so the bind has to come before them.
    auto server = http::HttpServer::bind_address(io_.get_executor(), net::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(server) << server.error();
    port_ = server->local_port();
    endpoint_host_ = "da.example:" + std::to_string(port_);
    request_security::SecurityConfig security;
    // These lists hold only the loopback name. Requests for da.example must therefore be let in by
    // the Direct Access configuration in the state and not by this list.
    security.allowed_hosts = {"127.0.0.1:" + std::to_string(port_)};
    security.allowed_origins = {"http://127.0.0.1:" + std::to_string(port_)};
    auto router = agent::build_router_for_ingress(state_, security, dir_ / "web",
                                                  agent::upload_body_limit(50ull << 20, 5),
                                                  request_security::RequestIngress::ProxyIngress);
    // The server is moved to shared ownership so that the coroutine, which outlives SetUp, keeps
    // it alive.
    auto holder = std::make_shared<http::HttpServer>(std::move(*server));
    net::co_spawn(
        io_,
        [holder, router, this]() -> net::awaitable<void> {
          // The inner lambda is called at once and yields the awaitable that ends serving. Its
          // closure is a temporary of this co_await expression, so it lives until serve returns
          // and the captured this stays usable.
          co_await holder->serve(router, [this]() -> net::awaitable<void> {
            // The timer is set to the end of time, so only cancel completes the wait. as_tuple
            // returns the cancellation as a value, where a plain use_awaitable would throw.
            co_await stop_.async_wait(net::as_tuple(net::use_awaitable));
          }());
        },
        net::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The cancel is posted so that it runs on an io_ thread, since a timer must not be used from
    // two threads at once. The stop below makes each run call return even if the cancel has not
    // been reached, and the joins must finish before the members are destroyed.
    net::post(io_, [this] { stop_.cancel(); });
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // A request to the Direct Access endpoint's host.
  HttpResponse send(const std::string& method, const std::string& target, HttpHeaders headers = {},
                    const std::string& body = {}) {
    // The headers parameter is a copy, so shared sets such as visitor or claim can be passed again
    // and again without collecting a second Host.
    headers.add("Host", endpoint_host_);
    add_forwarded(headers);
    // POST requests carry the endpoint's own origin, as a browser sends it with a same-origin
    // POST.
    if (method == "POST") headers.add("Origin", "http://" + endpoint_host_);
    if (!body.empty()) headers.add("Content-Type", "application/json");
    auto answer = testkit::http_request("127.0.0.1", port_, method, target, headers, body);
    EXPECT_TRUE(answer) << answer.error();
    // After a transport failure the caller gets an empty response, so the test goes on to fail at
    // its status check and does not dereference an error.
    return answer ? *answer : HttpResponse{};
  }

  static std::string cookie_value(const HttpResponse& r, std::string_view name) {
    const auto header = r.headers.get("set-cookie").value_or("");
    const std::string prefix = std::string(name) + "=";
    if (!header.starts_with(prefix)) return "";
    // For "virelant_entrance=abc; HttpOnly" the prefix is 18 long and the semicolon is at 21, so
    // three characters, "abc", are taken. A missing header or a different cookie gives an empty
    // string, which the size checks in the test catch.
    return header.substr(prefix.size(), header.find(';') - prefix.size());
  }

  // The challenge's nonce: the 32 bytes before the closing 8-byte expiry.
  static std::string nonce_of(const std::vector<std::uint8_t>& message) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";  // the agent accepts either case
    // The message must have at least 40 bytes or the iterator would start before its beginning.
    // The loop covers 32 bytes and writes two digits for each, so 0x3C becomes "3C" and the nonce
    // is 64 characters long.
    for (auto it = message.end() - 40; it != message.end() - 8; ++it) {
      out += kHex[*it >> 4];
      out += kHex[*it & 15];
    }
    return out;
  }

  static std::vector<std::uint8_t> decode(const nlohmann::json& text) {
    // Text that does not decode gives an empty vector, so callers have to check the size or the
    // round trip before relying on the bytes.
    return base::base64url_decode(text.get<std::string>()).value_or(std::vector<std::uint8_t>{});
  }

  // Every refusal on this road must look like this one, so that an outsider cannot tell a used
  // link, a wrong secret and a claim not yet approved apart.
  static void expect_uniform_404(const HttpResponse& r) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.get("cache-control"), "no-store");
    EXPECT_EQ(r.headers.get("pragma"), "no-cache");
    EXPECT_EQ(r.headers.get("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  }

  // Status line and headers without the date, which changes by the second.
  std::string raw_without_date(const std::string& target) {
    // The request is written by hand so that the answer can be compared as sent, including the
    // order and spelling of its headers. "Connection: close" makes the server end the connection,
    // which marks the end of the answer.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + endpoint_host_ +
        "\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nConnection: close\r\n\r\n";
    auto raw = testkit::http_raw("127.0.0.1", port_, request);
    EXPECT_TRUE(raw) << raw.error();
    std::string out;
    std::size_t start = 0;
    const std::string text = raw.value_or("");
    while (start < text.size()) {
      auto end = text.find("\r\n", start);
      // The last piece has no line ending, so it runs to the end of the text. The step of two then
      // passes the end and stops the loop.
      if (end == std::string::npos) end = text.size();
      const auto line = text.substr(start, end - start);
      if (!line.starts_with("date:") && !line.starts_with("Date:")) out += line + "\n";
      start = end + 2;
    }
    return out;
  }

  testkit::TempDir dir_ = testkit::temp_dir("da-road");
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<DirectAccessServices> services_;
  // Declared before the timer, which is built on it, and so destroyed after it.
  net::io_context io_;
  net::steady_timer stop_{io_, std::chrono::steady_clock::time_point::max()};
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string endpoint_host_;
};

// The steps form one chain, each using what the one before returned, so they cannot be reordered.
// ASSERT guards the values later steps depend on, and EXPECT is used for the rest.
TEST_F(DirectAccessRoad, FromVerifiedEndpointToSessionAndRotation) {
  logging::flush_client_lines();
  logging::ScopedLogCapture capture;

  // 1. The endpoint is staged and verified by the real probe over loopback.
  auto endpoint = parse_endpoint("http://" + endpoint_host_);
  ASSERT_TRUE(endpoint);
  auto identity = ProbeIdentityStore::ensure_provisioned(*services_->probe);
  ASSERT_TRUE(identity);
  // Staging comes before the probe because the endpoint is not stored yet, and the server has to
  // recognise it when the probe arrives. The same probe_id goes into the staged candidate and into
  // the probe URL.
  stage_candidate(*services_->config, *endpoint, identity->probe_id);
  ProbeChallenge challenge{};
  base::random_bytes(challenge);
  EdgeProbeHttp http;
  // The address is passed in directly, so no resolver takes part. The request runs through the
  // real server, which has to compute the proof from the same identity the caller checks it
  // against.
  const auto outcome = run_probe_with_challenge(build_probe_url(*endpoint, identity->probe_id), *endpoint,
                                                {net::ip::make_address("127.0.0.1")}, challenge, *identity,
                                                ProbeClientSettings{}, http);
  ASSERT_EQ(outcome.kind, ProbeOutcomeKind::VerifiedTarget) << outcome.summary();
  VerifiedDirectAccessConfig verified;
  verified.probe_id = identity->probe_id;
  verified.endpoint = *endpoint;
  verified.verified_at = unix_now_secs();
  verified.selected_address = outcome.address;
  // The verified configuration is stored before the staged candidate is cleared, so the endpoint
  // is known to the services throughout.
  ASSERT_TRUE(store_verified_inactive_initial(*services_->config, verified));
  clear_staged(*services_->config);

  // 2. Enrollment: the desktop starts it, the device's browser claims it and
  // submits its key, the desktop confirms.
  testkit::ValidatorSimulator phone;
  auto started = start_validator_enrollment(*services_);
  ASSERT_TRUE(started);
  const std::string link(started->enrollment_url.view());
  const std::string origin = "http://" + endpoint_host_;
  ASSERT_TRUE(link.starts_with(origin + "/validator/enroll/")) << link;
  // Cutting off the origin leaves the path of the link, which send then requests over loopback.
  const auto opened = send("GET", link.substr(origin.size()));
  ASSERT_EQ(opened.status, 303);
  // The redirect target no longer holds the token. From here on the cookie stands for the
  // browser's claim, so the link is not needed again.
  EXPECT_EQ(opened.headers.get("location"), "/validator/enroll");
  const std::string browser = cookie_value(opened, kEnrollmentCookieName);
  // 32 bytes in base64url without padding make 43 characters, since 256 bits divided by 6 is
  // rounded up.
  ASSERT_EQ(browser.size(), 43u);
  expect_uniform_404(send("GET", link.substr(origin.size())));  // single use
  const HttpHeaders enrollment_cookie{{"Cookie", std::string(kEnrollmentCookieName) + "=" + browser}};
  const auto submitted =
      send("POST", "/api/validator/enrollment/candidate", enrollment_cookie,
           R"({"public_key":")" + phone.public_key_text() + R"(","display_label":" Phone "})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_EQ(submitted.json()["state"], "candidate_ready");
  // The label was sent with a space on each side and comes back trimmed.
  EXPECT_EQ(submitted.json()["display_label"], "Phone");
  ASSERT_TRUE(confirm_validator_enrollment(*services_, started->enrollment_id));
  // The browser is not told of the confirmation. It learns of it by asking again with the same
  // cookie.
  const auto completed = send("GET", "/api/validator/enrollment", enrollment_cookie);
  EXPECT_EQ(completed.json()["state"], "completed");
  EXPECT_EQ(completed.json()["validator_id"], *services_->validator->validator_id());

  // 3. Activation returns the entrance link.
  auto activation = activate_verified_with_validator(*services_->config, *services_->validator);
  ASSERT_EQ(activation.kind, ActivationOutcome::Kind::Activated);
  // Taking the link consumes the credential. The text is copied into a string within the same
  // statement, because the link object it is viewed through is a temporary.
  const std::string entrance_link(std::move(*activation.credential).into_secure_link().view());
  const std::string entrance_path = entrance_link.substr(origin.size());
  // The path is "/c/" followed by the secret, so three characters are dropped.
  const std::string secret = entrance_path.substr(3);

  // 4. A wrong secret gets the uniform 404, logged with the path redacted.
  std::string wrong = secret;
  // Only the last character changes, and always to a different one, so the wrong secret keeps the
  // length and alphabet of the real one.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  // Kept for step 11, where the retired link has to produce the same answer.
  const auto wrong_raw = raw_without_date("/c/" + wrong);
  expect_uniform_404(send("GET", "/c/" + wrong));
  EXPECT_TRUE(capture.contains("Direct Access entrance attempt rejected (path=/c/[REDACTED])"));

  // 5. The visitor enters: 303 to the Viewer with the entrance cookie.
  const auto entered = send("GET", entrance_path);
  ASSERT_EQ(entered.status, 303);
  EXPECT_EQ(entered.headers.get("location"), "/viewer");
  const std::string entrance = cookie_value(entered, "virelant_entrance");
  ASSERT_EQ(entrance.size(), 43u);
  EXPECT_EQ(entered.headers.get("set-cookie"),
            "virelant_entrance=" + entrance + "; HttpOnly; SameSite=Lax; Path=/; Max-Age=600");
  EXPECT_TRUE(capture.contains("Direct Access entrance authorized (path=/c/[REDACTED])"));
  const HttpHeaders visitor{{"Cookie", "virelant_entrance=" + entrance}};
  EXPECT_EQ(send("GET", "/viewer", visitor).status, 200);

  // 6. Pairing leaves a pending connection.
  const auto paired = send("POST", "/api/pair", visitor, R"({"code":")" + std::string(kPairingCode) + "\"}");
  // The right code alone gives no session. The 202 says that the request was taken and now waits
  // for the validator.
  ASSERT_EQ(paired.status, 202) << paired.body;
  EXPECT_EQ(paired.json()["status"], "pending_approval");
  const std::string pending_id = paired.json()["pending_id"];
  const std::string pending_token = paired.json()["pending_token"];
  // The claim is the entrance cookie together with the pending token, and both are sent when
  // asking for the status and when redeeming.
  HttpHeaders claim = visitor;
  claim.add("x-virelant-pending-token", pending_token);
  const std::string status_path = "/api/direct-access/pending/" + pending_id;
  const auto waiting = send("GET", status_path, claim);
  ASSERT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.json()["status"], "pending");
  EXPECT_EQ(waiting.headers.get("cache-control"), "no-store");
  expect_uniform_404(send("POST", status_path + "/redeem", claim));  // not approved yet

  // 7. The validator proves its presence.
  const auto presence = send("POST", "/api/validator/presence/challenge");
  // The challenge is given out without any cookie or authority. The proof of who is asking is the
  // signature sent in the next request.
  ASSERT_EQ(presence.status, 200) << presence.body;
  EXPECT_EQ(presence.json()["validator_id"], *services_->validator->validator_id());
  const auto presence_message = decode(presence.json()["challenge"]);
  // More than 40 bytes keeps nonce_of within the message and shows that something precedes the
  // nonce and the expiry.
  ASSERT_GT(presence_message.size(), 40u);
  const auto confirmed = send(
      "POST", "/api/validator/presence/confirm", {},
      nlohmann::json{{"nonce", nonce_of(presence_message)}, {"signature", phone.sign_text(presence_message)}}
          .dump());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.json()["status"], "confirmed");
  EXPECT_FALSE(confirmed.headers.contains("cache-control"));
  const HttpHeaders validator{{"x-virelant-validator-authorization",
                               "Bearer " + confirmed.json()["validator_authority"].get<std::string>()}};

  // 8. It lists the connection and approves it with a signed decision.
  const auto listed = send("GET", "/api/validator/pending", validator);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(listed.json()[0]["pending_id"], pending_id);
  EXPECT_EQ(listed.json()[0]["source_peer"], "127.0.0.1");  // the forwarded client
  const auto decision = send("POST", "/api/validator/pending/" + pending_id + "/decision/challenge",
                             validator, R"({"decision":"allow"})");
  ASSERT_EQ(decision.status, 200) << decision.body;
  const auto decision_message = decode(decision.json()["challenge"]);
  // Encoding the decoded bytes again must give the same text. This also rules out the empty vector
  // that decode returns on failure.
  EXPECT_EQ(base::base64url_encode(std::span<const std::uint8_t>(decision_message)),
            decision.json()["challenge"]);
  // The decision is repeated next to the signature. Here the nonce comes as its own JSON field,
  // whereas for presence it had to be cut out of the message.
  const auto approved = send("POST", "/api/validator/pending/" + pending_id + "/decision", validator,
                             nlohmann::json{{"decision", "allow"},
                                            {"nonce", decision.json()["nonce"]},
                                            {"signature", phone.sign_text(decision_message)}}
                                 .dump());
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.body, R"({"status":"approved"})");
  // Approval takes the connection off the validator's list at once, before the visitor has
  // redeemed anything.
  EXPECT_EQ(send("GET", "/api/validator/pending", validator).body, "[]");

  // 9. The visitor redeems the approved claim, the same session on replay.
  const auto now_approved = send("GET", status_path, claim);
  EXPECT_EQ(now_approved.json()["status"], "approved");
  // Approval leaves at most 60 seconds to redeem. The clock is running in this test, so the value
  // may already be lower.
  EXPECT_LE(now_approved.json()["expires_in"].get<int>(), 60);
  using rate_limit::Scope;
  ASSERT_TRUE(state_->pre_auth_limiter);
  // Checked before and after the redemption to show that the approval alone does not make the
  // address a known one. Only issuing the session does, and only in the Direct Access scope.
  EXPECT_FALSE(state_->pre_auth_limiter->remembered(Scope::DirectAccess, "127.0.0.1"));
  const auto redeemed = send("POST", status_path + "/redeem", claim);
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_TRUE(state_->pre_auth_limiter->remembered(Scope::DirectAccess, "127.0.0.1"))
      << "the address a session was issued to is a returning Viewer's on the public side";
  EXPECT_FALSE(state_->pre_auth_limiter->remembered(Scope::Free, "127.0.0.1"));
  EXPECT_EQ(redeemed.headers.get("cache-control"), "no-store");
  const std::string session = redeemed.json()["session_token"];
  EXPECT_EQ(redeemed.json()["ttl_seconds"], state_->idle_session_lifetime_secs);
  const auto replayed = send("POST", status_path + "/redeem", claim);
  ASSERT_EQ(replayed.status, 200);
  // Redeeming again with the same claim returns the same token, so a visitor who lost the first
  // answer can repeat the request without getting a second session.
  EXPECT_EQ(replayed.json()["session_token"], session);
  EXPECT_TRUE(capture.contains("Direct Access runtime diagnostic"));

  // 10. The session authenticates the Viewer's /ws.
  HttpHeaders ws_headers = visitor;
  // The WebSocket client does not go through send, so the host, the origin and the forwarded
  // headers are added here by hand.
  ws_headers.add("Host", endpoint_host_);
  ws_headers.add("Origin", origin);
  add_forwarded(ws_headers);
  auto ws = testkit::WsClient::connect("127.0.0.1", port_, "/ws", ws_headers);
  ASSERT_TRUE(ws) << ws.error().message << " " << ws.error().response.status;
  // The token travels in the first message and not in the URL or a header, so opening the socket
  // does not yet authenticate it.
  ASSERT_TRUE(ws->send_text(R"({"type":"session_auth","token":")" + session + "\"}"));
  const auto ok = ws->wait_for_message(
      [](const testkit::WsMessage& m) { return m.json()["type"] == "session_auth_ok"; }, 5s);
  ASSERT_TRUE(ok);

  // 11. Rotation: the old link answers exactly like a wrong secret, the new one enters.
  auto rotated = rotate_entrance(*services_->config);
  // There are two layers to test: the outer one says that the call succeeded, the inner one that
  // it holds a new link. That is why the next statement dereferences twice.
  ASSERT_TRUE(rotated && *rotated);
  const std::string new_path = std::string((**rotated).view()).substr(origin.size());
  EXPECT_NE(new_path, entrance_path);
  // Apart from the date, every line must match the answer to the wrong secret taken before the
  // rotation, so a retired link cannot be told from one that never worked.
  EXPECT_EQ(raw_without_date(entrance_path), wrong_raw);
  expect_uniform_404(send("GET", entrance_path));
  EXPECT_EQ(send("GET", new_path).status, 303);

  // No log line carries a secret or a token.
  for (const auto& line : capture.lines()) {
    // The wrong secret is on the list too, because it differs from the real one by a single
    // character and would give nearly all of it away.
    for (const std::string& s : {secret, wrong, entrance, pending_token, session, browser}) {
      EXPECT_EQ(line.message.find(s), std::string::npos) << line.message;
      EXPECT_EQ(line.fields.find(s), std::string::npos) << line.fields;
    }
  }
}

}  // namespace
}  // namespace virelant::direct_access
