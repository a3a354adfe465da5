// The probe route through the agent's route table, the proof, and the
// classification of attempts.
#include <sodium.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"
#include "server/core/request_security.hpp"
#include "server/direct_access/probe.hpp"
#include "server/direct_access/services.hpp"
#include "server/http/testing.hpp"
#include "shared/base/base64.hpp"
#include "shared/log/log.hpp"
#include "tests/support/files.hpp"

namespace virelant::direct_access {
namespace {

namespace fs = std::filesystem;
using request_security::RequestIngress;

// Checks the probe on three levels: the route, through a router built over a probe.json on disk;
// the functions that classify one attempt and rank several failures; and the run over several
// addresses, with a scripted client in place of the network. One identity ties them together: the
// fixture writes this key and id to the file, expected_proof computes its own MAC with them, and
// probe_identity hands them to the prober. A change to the proof's layout must be made in
// expected_proof too, or the route and classification tests fail.
const std::string kKey(32, '\x5a');
// 43 characters, the length of a probe id: 21 for the words, one underscore, ten digits and eleven
// letters.
const std::string kProbeId = "hand-written-probe-id_0123456789abcdefghijk";

// HMAC-SHA-256 over the proof input, built here independently.
std::string expected_proof(std::string_view challenge, std::uint8_t provenance_code) {
  // The message is 115 bytes long: the label's 34, a separator, one byte, a separator, the id's
  // 43, a separator, the challenge's 32, a separator and the provenance byte.
  std::string message(kProbeProofLabel);
  // Appended as a char. The literal "\0" would be read as an empty C string and add nothing.
  message += '\0';
  message += '\x02';
  message += '\0';
  message += kProbeId;
  message += '\0';
  message += challenge;
  message += '\0';
  // The enum code plus one, so a direct ingress with code 2 is hashed as 3 and a dedicated proxy
  // with code 0 as 1. The byte is thus never equal to the zero separators.
  message += static_cast<char>(provenance_code + 1);
  std::array<unsigned char, 32> mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  // 32 bytes become 43 characters without padding, the form the route sends.
  return base::base64url_encode(std::span<const std::uint8_t>(mac));
}

// Each test gets its own directory with a valid probe.json, then builds one or more routers over
// it and posts requests to them without a network.
class ProbeRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library was already initialised by an earlier test, so only a
    // negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    // Has to be on disk before router() is called, because the probe state reads the file when it
    // is constructed and stays unprovisioned if it is missing.
    ASSERT_TRUE(testkit::write_file(dir_ / "probe.json", R"({
  "version": 1,
  "probe_id": ")" + kProbeId + R"(",
  "probe_key_b64": ")" + base::base64url_encode(kKey) + R"("
})"));
  }

  // Builds a fresh application state on every call, so a second router in one test starts from the
  // file again and can differ in whether the probe is enabled. The ingress is fixed per router, as
  // it is for a listener, and decides the provenance together with the peer's address.
  std::shared_ptr<const http::Router> router(bool probe_enabled, RequestIngress ingress) {
    auto settings = DirectAccessSettings::from_env(dir_.path(), false, false, probe_enabled);
    settings.probe_store = dir_ / "probe.json";
    state_ = std::make_shared<AppState>();
    auto services = std::make_shared<DirectAccessServices>(settings);
    state_->direct_access = services;
    state_->direct_access_services = services;
    request_security::SecurityConfig security;
    // The same host and port that post() sends in its Host header.
    security.allowed_hosts = {"localhost:19826"};
    // Forwarded headers from this peer make the request count as coming through an explicit
    // trusted proxy; the default peer of post() is not on the list.
    security.trusted_proxy_ips = {boost::asio::ip::make_address("10.9.9.9")};
    return agent::build_router_for_ingress(state_, security, dir_.path(),
                                           agent::upload_body_limit(50ull << 20, 5), ingress);
  }

  // The extra headers are set after Host, so a test could replace that one as well. The peer
  // address stands in for the socket's remote end.
  static http::Response post(const http::Router& r, std::string_view path, std::string body,
                             http::Headers extra = {}, std::string_view peer = "127.0.0.1") {
    http::Headers headers{{"Host", "localhost:19826"}};
    for (const auto& [n, v] : extra) headers.set(n, v);
    return http::testing::handle(
        r, http::Request::make(http::Method::Post, path, std::move(headers), std::move(body),
                               boost::asio::ip::make_address(peer)));
  }

  // Status, empty body and all three headers are checked together, because a refusal that differed
  // in one of them would tell the caller why it was refused.
  static void expect_uniform_404(const http::Response& r) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body_text(), "");
    EXPECT_EQ(r.headers.get("cache-control"), "no-store");
    EXPECT_EQ(r.headers.get("pragma"), "no-cache");
    EXPECT_EQ(r.headers.get("referrer-policy"), "no-referrer");
  }

  testkit::TempDir dir_ = testkit::temp_dir();
  std::shared_ptr<AppState> state_;
};

TEST_F(ProbeRouteTest, MainListenerAnswersWithVerifiableProof) {
  const auto r = router(true, RequestIngress::MainListener);
  const std::string challenge(32, '\x07');
  // Set up before the request, since it has to be in place when the handler logs.
  logging::ScopedLogCapture capture;
  const auto answer = post(*r, "/p/" + kProbeId, challenge);
  ASSERT_EQ(answer.status, 200) << answer.body_text();
  EXPECT_EQ(answer.headers.get("content-type"), "application/json");
  EXPECT_EQ(answer.headers.get("cache-control"), "no-store");
  EXPECT_EQ(answer.headers.get("pragma"), "no-cache");
  EXPECT_EQ(answer.headers.get("referrer-policy"), "no-referrer");
  // Compares the whole text, so field order and spacing are fixed as well. Code 2 is the direct
  // ingress, hashed as 3 in expected_proof.
  EXPECT_EQ(answer.body_text(), R"({"protocol":2,"edge_provenance":"direct_normal_ingress","proof":")" +
                                    expected_proof(challenge, 2) + "\"}");
  // The log line shows a placeholder in place of the id, which would otherwise be readable in the
  // logs.
  EXPECT_TRUE(capture.contains("Direct Access probe proof issued (path=/p/[REDACTED])"));

  // A trusted proxy's forwarded request.
  const auto forwarded =
      post(*r, "/p/" + kProbeId, challenge,
           {{"x-forwarded-for", "198.51.100.4"}, {"x-forwarded-proto", "https"}}, "10.9.9.9");
  ASSERT_EQ(forwarded.status, 200);
  EXPECT_NE(forwarded.body_text().find(R"("edge_provenance":"explicit_trusted_proxy")"), std::string::npos);
  // The same challenge now has another proof, because the provenance is part of the hashed
  // message. An answer cannot be relabelled on its way without breaking its proof.
  EXPECT_NE(forwarded.body_text().find(expected_proof(challenge, 1)), std::string::npos);
}

TEST_F(ProbeRouteTest, ProxyIngressProvenance) {
  const auto r = router(true, RequestIngress::ProxyIngress);
  const std::string challenge(32, '\x07');
  // The peer is plain loopback, not the trusted proxy, so the dedicated provenance comes from the
  // router's ingress.
  const auto answer = post(*r, "/p/" + kProbeId, challenge,
                           {{"x-forwarded-for", "198.51.100.4"}, {"x-forwarded-proto", "https"}});
  ASSERT_EQ(answer.status, 200) << answer.body_text();
  EXPECT_EQ(answer.body_text(), R"({"protocol":2,"edge_provenance":"dedicated_proxy_ingress","proof":")" +
                                    expected_proof(challenge, 0) + "\"}");
  // Guards the helper itself: if it ignored the code, the comparisons above would no longer tell
  // one provenance from another.
  EXPECT_NE(expected_proof(challenge, 0), expected_proof(challenge, 2));
}

TEST_F(ProbeRouteTest, RefusalsAreTheUniform404) {
  const auto r = router(true, RequestIngress::MainListener);
  std::string other_id = kProbeId;
  // Changes the last character from k to X and keeps the length, so the id differs in content
  // alone.
  other_id.back() = 'X';
  // The id is right in each row and the body is one byte too long, one too short or empty, so the
  // length check is what refuses.
  for (const auto& [path, body] :
       std::vector<std::pair<std::string, std::string>>{{"/p/" + kProbeId, std::string(33, 'a')},
                                                        {"/p/" + kProbeId, std::string(31, 'a')},
                                                        {"/p/" + kProbeId, ""}}) {
    // New for each row, so that the warning of an earlier request cannot satisfy the check for a
    // later one.
    logging::ScopedLogCapture capture;
    expect_uniform_404(post(*r, path, body));
    EXPECT_TRUE(capture.contains("Direct Access probe attempt rejected (path=/p/[REDACTED])")) << body.size();
  }
  // Another id is not the probe path at all: request security does not let it through.
  EXPECT_NE(post(*r, "/p/" + other_id, std::string(32, 'a')).status, 200);
  // A body this large is stopped by a size limit and gets 413, whereas the 33 bytes above still
  // reached the handler and its 404.
  EXPECT_EQ(post(*r, "/p/" + kProbeId, std::string(513, 'a')).status, 413);

  const auto disabled = router(false, RequestIngress::MainListener);
  logging::ScopedLogCapture capture;
  EXPECT_NE(post(*disabled, "/p/" + kProbeId, std::string(32, 'a')).status, 200);
  // With the probe off the request is not treated as a probe attempt, so the warning must be
  // absent, not just the proof.
  EXPECT_FALSE(capture.contains("Direct Access probe attempt rejected"));
}

// Calls the handler directly, without router or request security, to reach states the route tests
// do not: no identity yet, and an identity present while the probe is disabled.
TEST(ProbeHandler, DisabledOrUnprovisionedAnswers404Silently) {
  auto dir = testkit::temp_dir();
  const request_security::RequestSecurityContext context;
  // No file exists at this path yet, so the state is enabled but holds no identity.
  ProbeState unprovisioned(true, dir / "probe.json");
  logging::ScopedLogCapture capture;
  EXPECT_EQ(probe_handler(unprovisioned, context, "x", std::string(32, 'a')).status, 404);
  // Must come before the next state is built: it writes the new identity to disk, where the
  // disabled state then loads it, and leaves the first state provisioned for the last check.
  ASSERT_TRUE(ProbeIdentityStore::ensure_provisioned(unprovisioned));
  ProbeState disabled(false, dir / "probe.json");
  // Being disabled does not hide the identity from the store, so the refusal that follows comes
  // from the switch and not from a wrong id.
  const auto id = ProbeIdentityStore::identity(disabled)->probe_id;
  EXPECT_EQ(probe_handler(disabled, context, id, std::string(32, 'a')).status, 404);
  // Covers both calls so far: neither the missing identity nor the disabled probe may leave a log
  // line.
  EXPECT_TRUE(capture.lines().empty());
  // With a wrong id the handler itself refuses and warns.
  EXPECT_EQ(probe_handler(unprovisioned, context, id + "x", std::string(32, 'a')).status, 404);
  EXPECT_TRUE(capture.contains("Direct Access probe attempt rejected (path=/p/[REDACTED])"));
}

// --- classification and aggregation ---

ProbeIdentity probe_identity() {
  // The prober's copy of the identity the fixture writes to probe.json, so that expected_proof
  // serves both sides.
  ProbeIdentity id;
  id.probe_id = kProbeId;
  std::copy(kKey.begin(), kKey.end(), id.key.begin());
  return id;
}

// Puts the JSON together by hand in the route's field order and takes any text, so a test can form
// answers the handler would never send.
std::string answer_body(std::string_view provenance, std::string proof, int protocol = 2) {
  return R"({"protocol":)" + std::to_string(protocol) + R"(,"edge_provenance":")" + std::string(provenance) +
         R"(","proof":")" + proof + "\"}";
}

TEST(ClassifyAttempt, EveryAnswer) {
  const auto id = probe_identity();
  ProbeChallenge challenge{};
  challenge.fill(3);
  // The same 32 bytes as a string, because expected_proof takes text while classify_attempt takes
  // the array.
  const std::string challenge_text(challenge.begin(), challenge.end());
  const std::string good = expected_proof(challenge_text, 0);
  const auto exchange = [](long status, std::string body) {
    return std::expected<ProbeExchange, ProbeClientError>(ProbeExchange{status, std::move(body)});
  };
  struct Case {
    std::expected<ProbeExchange, ProbeClientError> result;
    AttemptClass expected;
  };
  // The rows run from accepted proofs through wrong proofs and wrong shapes to other statuses and
  // client errors. A proof has to match in its exact 43-character form, and one additional JSON
  // field is enough to make the answer foreign. For client errors the debug text counts regardless
  // of case, and the flags fill in where it says nothing: "host unreachable" becomes
  // ConnectionRefused through the connect flag, while "operation timed out" is recognised without
  // the timeout flag.
  const std::vector<Case> cases = {
      {exchange(200, answer_body("dedicated_proxy_ingress", good)),
       DirectAccessEdgeProvenance::DedicatedProxyIngress},
      {exchange(200, answer_body("explicit_trusted_proxy", expected_proof(challenge_text, 1))),
       DirectAccessEdgeProvenance::ExplicitTrustedProxy},
      {exchange(200, answer_body("direct_normal_ingress", expected_proof(challenge_text, 2))),
       ProbeOutcomeKind::UnsupportedEdgePath},
      // The proof of another provenance, padded, truncated or foreign.
      {exchange(200, answer_body("explicit_trusted_proxy", good)), ProbeOutcomeKind::TargetMismatch},
      {exchange(200, answer_body("dedicated_proxy_ingress", good + "=")), ProbeOutcomeKind::TargetMismatch},
      {exchange(200, answer_body("dedicated_proxy_ingress", good.substr(0, 42))),
       ProbeOutcomeKind::TargetMismatch},
      {exchange(200, answer_body("dedicated_proxy_ingress", std::string(43, 'A'))),
       ProbeOutcomeKind::TargetMismatch},
      {exchange(200, answer_body("dedicated_proxy_ingress", good, 1)),
       ProbeOutcomeKind::IncompatibleProtocol},
      {exchange(200, answer_body("somewhere", good)), ProbeOutcomeKind::NotVirelantTarget},
      {exchange(200, R"({"protocol":2,"edge_provenance":"dedicated_proxy_ingress","proof":")" + good +
                         R"(","x":1})"),
       ProbeOutcomeKind::NotVirelantTarget},
      {exchange(200, "<html>"), ProbeOutcomeKind::NotVirelantTarget},
      {exchange(204, ""), ProbeOutcomeKind::NotVirelantTarget},
      {exchange(404, ""), ProbeOutcomeKind::NotVirelantTarget},
      {exchange(101, ""), ProbeOutcomeKind::NotVirelantTarget},
      {exchange(302, ""), ProbeOutcomeKind::UnexpectedRedirect},
      {exchange(503, ""), ProbeOutcomeKind::HttpProtocolError},
      {std::unexpected(ProbeClientError{true, false, "x", "x"}), ProbeOutcomeKind::ConnectionTimedOut},
      {std::unexpected(ProbeClientError{false, false, "Invalid Certificate: unknown issuer", "x"}),
       ProbeOutcomeKind::TlsCertificateError},
      {std::unexpected(ProbeClientError{false, true, "connect: ECONNREFUSED", "x"}),
       ProbeOutcomeKind::ConnectionRefused},
      {std::unexpected(ProbeClientError{false, false, "read: operation timed out", "x"}),
       ProbeOutcomeKind::ConnectionTimedOut},
      {std::unexpected(ProbeClientError{false, false, "received fatal ALERT", "x"}),
       ProbeOutcomeKind::TlsHandshakeError},
      {std::unexpected(ProbeClientError{false, true, "connect: host unreachable", "x"}),
       ProbeOutcomeKind::ConnectionRefused},
      {std::unexpected(ProbeClientError{false, false, "body: stream reset", "x"}),
       ProbeOutcomeKind::HttpProtocolError},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The comparison covers the variant's alternative too, so a provenance never equals an
    // outcome. The index identifies the row, since the rows have no names.
    EXPECT_EQ(classify_attempt(id, challenge, cases[i].result), cases[i].expected) << "case " << i;
  }
}

TEST(AggregateFailures, RankThenFirst) {
  using K = ProbeOutcomeKind;
  // No failures means there was no address to try, which counts as a failed resolution.
  EXPECT_EQ(aggregate_failures({}), K::ResolutionFailed);
  // Position does not decide: the later mismatch beats the earlier time-out, and in the next line
  // an answer that is no agent's beats the mismatch.
  EXPECT_EQ(aggregate_failures({K::ConnectionTimedOut, K::TargetMismatch}), K::TargetMismatch);
  EXPECT_EQ(aggregate_failures({K::TargetMismatch, K::NotVirelantTarget}), K::NotVirelantTarget);
  EXPECT_EQ(aggregate_failures({K::ConnectionRefused, K::UnsupportedEdgePath}), K::UnsupportedEdgePath);
  EXPECT_EQ(aggregate_failures({K::TlsHandshakeError, K::TlsCertificateError}), K::TlsCertificateError);
  // Here the winner comes first, which rules out that the last failure is simply taken.
  EXPECT_EQ(aggregate_failures({K::PolicyBlocked, K::ProbeTimedOut}), K::PolicyBlocked);
}

// A scripted client: one answer per address.
class ScriptedHttp final : public ProbeHttp {
 public:
  // Filled before the run, in the order of the addresses; each exchange uses up one entry.
  std::vector<std::expected<ProbeExchange, ProbeClientError>> answers;
  std::vector<std::optional<ProbePin>> pins;
  std::vector<std::string> bodies;

  std::expected<ProbeExchange, ProbeClientError> exchange(std::string_view,
                                                          const std::optional<ProbePin>& pin,
                                                          std::span<const std::uint8_t> body,
                                                          const ProbeClientSettings&,
                                                          std::chrono::milliseconds) override {
    pins.push_back(pin);
    // Copied, because the span is lent for the duration of the call while the test looks at the
    // bytes after the run.
    bodies.emplace_back(body.begin(), body.end());
    // The pin was stored just before, so the first call has size 1 and reads entry 0. An attempt
    // beyond the script makes at() throw, which turns an unexpected exchange into a test failure.
    auto answer = answers.at(pins.size() - 1);
    return answer;
  }
};

// Goes through the run's four ends: a proof after a failure, failures alone, no addresses at all,
// and an address literal without a name.
TEST(RunProbe, FirstVerifiedAddressWinsElseAggregate) {
  const auto id = probe_identity();
  ProbeChallenge challenge{};
  challenge.fill(9);
  const std::string challenge_text(challenge.begin(), challenge.end());
  DirectAccessEndpoint endpoint;
  endpoint.https = true;
  endpoint.host = EndpointHost::dns("remote.example");
  endpoint.effective_port = 443;
  const std::vector<boost::asio::ip::address> addresses = {boost::asio::ip::make_address("203.0.114.1"),
                                                           boost::asio::ip::make_address("203.0.114.2")};
  const auto url = build_probe_url(endpoint, id.probe_id);
  // The scripted time-outs come at once, well inside the run's limit.
  ProbeClientSettings settings;
  settings.total_limit = std::chrono::seconds(30);
  // Port 443 is left out of an https URL.
  EXPECT_EQ(url, "https://remote.example/p/" + kProbeId);

  ScriptedHttp timeout_then_proof;
  // The first address times out and the second gives a valid proof, so the run must carry on after
  // a failure and not return it.
  timeout_then_proof.answers = {
      std::unexpected(ProbeClientError{true, false, "timed out", "timed out"}),
      ProbeExchange{200, answer_body("dedicated_proxy_ingress", expected_proof(challenge_text, 0))}};
  const auto verified =
      run_probe_with_challenge(url, endpoint, addresses, challenge, id, settings, timeout_then_proof);
  EXPECT_EQ(verified.kind, ProbeOutcomeKind::VerifiedTarget);
  EXPECT_EQ(verified.summary(), "VerifiedTarget");
  EXPECT_EQ(verified.origin, "https://remote.example");
  // The outcome names the address that was verified, not the first one tried.
  EXPECT_EQ(verified.address, addresses[1]);
  EXPECT_EQ(verified.provenance, DirectAccessEdgeProvenance::DedicatedProxyIngress);
  // Asserted, not just expected, because the next lines index the second pin.
  ASSERT_EQ(timeout_then_proof.pins.size(), 2u);
  EXPECT_EQ(timeout_then_proof.pins[1]->address, addresses[1]);
  EXPECT_EQ(timeout_then_proof.pins[1]->host, "remote.example");
  EXPECT_EQ(timeout_then_proof.pins[1]->port, 443);
  // The body is the raw challenge, 32 bytes with no encoding around it.
  EXPECT_EQ(timeout_then_proof.bodies[0], challenge_text);

  ScriptedHttp timeout_then_foreign;
  // Neither address verifies. The 43 letters have the length of a proof but not its value, so the
  // failures are a time-out and a mismatch, and the mismatch ranks higher.
  timeout_then_foreign.answers = {
      std::unexpected(ProbeClientError{true, false, "timed out", "timed out"}),
      ProbeExchange{200, answer_body("dedicated_proxy_ingress", std::string(43, 'A'))}};
  EXPECT_EQ(
      run_probe_with_challenge(url, endpoint, addresses, challenge, id, settings, timeout_then_foreign).kind,
      ProbeOutcomeKind::TargetMismatch);
  // Has no answers, so an exchange attempted in spite of the empty address list would throw.
  ScriptedHttp none;
  EXPECT_EQ(run_probe_with_challenge(url, endpoint, {}, challenge, id, settings, none).kind,
            ProbeOutcomeKind::ResolutionFailed);
  // An IP-literal endpoint is not pinned.
  DirectAccessEndpoint literal;
  // The URL already holds the address, so there is no name to resolve and nothing for a pin to
  // fix.
  literal.host = EndpointHost::ipv4(boost::asio::ip::make_address_v4("192.168.1.20"));
  ScriptedHttp refused;
  refused.answers = {
      std::unexpected(ProbeClientError{false, true, "connect failed: Connection refused", "x"})};
  EXPECT_EQ(run_probe_with_challenge(build_probe_url(literal, kProbeId), literal, {literal.host.address},
                                     challenge, id, settings, refused)
                .kind,
            ProbeOutcomeKind::ConnectionRefused);
  // An exchange did take place, as the recorded entry shows, but its pin is empty.
  EXPECT_FALSE(refused.pins[0]);
}

}  // namespace
}  // namespace virelant::direct_access
