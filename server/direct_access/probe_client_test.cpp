// The outbound probe over libcurl against HTTPS test servers on loopback,
// with a private root passed as the built-in roots.
#include <gtest/gtest.h>

#include <csignal>

#include "server/direct_access/probe.hpp"
#include "server/direct_access/tls_test_endpoint.hpp"
#include "shared/base/base64.hpp"

namespace virelant::direct_access {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tls_testing::certificates;
using tls_testing::http_answer;
using tls_testing::TestServer;

// Runs the real libcurl client end to end: a fixture describes an https endpoint on a loopback
// port, pins the test name to loopback addresses, sends one fixed challenge and compares the
// outcome that the run reports. The servers answer through callbacks that compute the proof from
// the body they receive, so a match also shows that the challenge arrived intact. Prober and
// server use the identity made here by default. Another fill byte gives an owner with the same id
// but a different key, so that the proof alone gives it away.
ProbeIdentity identity(char fill = 'k') {
  ProbeIdentity id;
  id.probe_id = std::string(43, 'p');
  id.key.fill(static_cast<std::uint8_t>(fill));
  return id;
}

// An agent's answer: the proof of `key_owner` for `provenance`.
TestServer::Respond proof_answer(DirectAccessEdgeProvenance provenance, ProbeIdentity key_owner = identity(),
                                 int protocol = 2) {
  // Captures by value, because the server calls this after proof_answer has returned and its
  // parameters are gone.
  return [=](const std::string&, const std::string& body) {
    ProbeChallenge challenge{};
    // A body that is not exactly 32 bytes leaves the challenge zeroed. The proof then covers other
    // input than the prober's 0x42 bytes and cannot match, and the copy never runs past the array.
    if (body.size() == 32) std::copy(body.begin(), body.end(), challenge.begin());
    const auto proof = compute_proof_bytes(key_owner, challenge, provenance);
    return http_answer(200, R"({"protocol":)" + std::to_string(protocol) + R"(,"edge_provenance":")" +
                                std::string(provenance_name(provenance)) + R"(","proof":")" +
                                base::base64url_encode(std::span<const std::uint8_t>(proof)) + "\"}");
  };
}

TestServer::Respond status_answer(int status, std::string body = "") {
  return [=](const std::string&, const std::string&) { return http_answer(status, body); };
}

// Builds endpoint, settings and client anew for each probe, so a test can change one of them
// without affecting the next.
class ProbeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test servers write to clients that may have given up already.
    ::signal(SIGPIPE, SIG_IGN);
    // A fatal failure in SetUp keeps the test body from running, so missing certificates show up
    // once here and not as misleading TLS outcomes.
    ASSERT_TRUE(certificates().ok) << "openssl could not make the test certificates";
  }

  // The host needs no DNS entry, since the run pins it to the address given. It still has to be
  // the name in the server's certificate, which is why another name fails in TransportFailures.
  static DirectAccessEndpoint endpoint(std::uint16_t port, std::string host = "probe.test") {
    DirectAccessEndpoint e;
    e.https = true;
    e.host = EndpointHost::dns(std::move(host));
    e.effective_port = port;
    e.port_was_explicit = true;
    return e;
  }

  static ProbeClientSettings settings() {
    ProbeClientSettings s;
    s.root_certificates = certificates().dir / "root.pem";
    s.connect_timeout = 2s;
    // Shorter than both the connect time-out and the whole run's limit. A silent server therefore
    // ends the single exchange first, at 700 ms of the 5 s, and is reported as ConnectionTimedOut
    // and not as ProbeTimedOut.
    s.request_timeout = 700ms;
    s.total_limit = 5s;
    return s;
  }

  static ProbeOutcome probe(const DirectAccessEndpoint& e, ProbeClientSettings s = settings(),
                            std::vector<boost::asio::ip::address> addresses = {
                                boost::asio::ip::make_address("127.0.0.1")}) {
    ProbeChallenge challenge{};
    // Differs from the zeroed challenge that proof_answer falls back to, so a lost or shortened
    // body cannot verify by accident.
    challenge.fill(0x42);
    const auto http = make_curl_probe_http();
    return run_probe_with_challenge(build_probe_url(e, identity().probe_id), e, addresses, challenge,
                                    identity(), s, *http);
  }
};

TEST_F(ProbeClientTest, VerifiedThroughThePinnedAddressWithoutProxy) {
  TestServer server(TestServer::Mode::Answer, "server",
                    proof_answer(DirectAccessEdgeProvenance::DedicatedProxyIngress));
  // Proxy settings of the environment must not take the request elsewhere.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  const auto outcome = probe(endpoint(server.port()));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(outcome.summary(), "VerifiedTarget");
  // The origin carries the name and the explicit port, not the pinned address.
  EXPECT_EQ(outcome.origin, "https://probe.test:" + std::to_string(server.port()));
  EXPECT_EQ(outcome.address, boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(outcome.provenance, DirectAccessEdgeProvenance::DedicatedProxyIngress);
  const std::string head = server.last_head();
  EXPECT_TRUE(head.starts_with("POST /p/" + identity().probe_id + " HTTP/1.1")) << head;
  // The client strips the content type libcurl adds to a POST by default; the body is the bare
  // 32-byte challenge.
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 32"), std::string::npos) << head;

  TestServer trusted(TestServer::Mode::Answer, "server",
                     proof_answer(DirectAccessEdgeProvenance::ExplicitTrustedProxy));
  // A ProbeOutcome starts out with DirectNormalIngress, so this value must have been taken from
  // the answer.
  EXPECT_EQ(probe(endpoint(trusted.port())).provenance, DirectAccessEdgeProvenance::ExplicitTrustedProxy);
}

TEST_F(ProbeClientTest, EveryAnswerOfAServer) {
  struct Case {
    TestServer::Respond respond;
    ProbeOutcomeKind expected;
  };
  // The first three rows differ from a good answer in one thing each: an edge that does not count
  // as verified although its proof is right, a proof made with another key, and a protocol number
  // other than 2. The rest carry no proof, so status and body shape decide.
  const std::vector<Case> cases = {
      {proof_answer(DirectAccessEdgeProvenance::DirectNormalIngress), ProbeOutcomeKind::UnsupportedEdgePath},
      {proof_answer(DirectAccessEdgeProvenance::DedicatedProxyIngress, identity('z')),
       ProbeOutcomeKind::TargetMismatch},
      {proof_answer(DirectAccessEdgeProvenance::DedicatedProxyIngress, identity(), 3),
       ProbeOutcomeKind::IncompatibleProtocol},
      {status_answer(404), ProbeOutcomeKind::NotVirelantTarget},
      {status_answer(200, "{\"hello\":1}"), ProbeOutcomeKind::NotVirelantTarget},
      {status_answer(302), ProbeOutcomeKind::UnexpectedRedirect},
      {status_answer(503), ProbeOutcomeKind::HttpProtocolError},
  };
  for (const auto& c : cases) {
    TestServer server(TestServer::Mode::Answer, "server", c.respond);
    EXPECT_EQ(probe(endpoint(server.port())).kind, c.expected) << outcome_name(c.expected);
  }
}

TEST_F(ProbeClientTest, TransportFailures) {
  {
    // A 200 answer stands ready, so the outcome shows that the client stopped at the certificate
    // and never got to HTTP.
    TestServer foreign(TestServer::Mode::Answer, "other", status_answer(200));
    EXPECT_EQ(probe(endpoint(foreign.port())).summary(), "TlsCertificateError");
  }
  {
    // The right root, another name.
    TestServer server(TestServer::Mode::Answer, "server", status_answer(200));
    EXPECT_EQ(probe(endpoint(server.port(), "wrong-name.test")).summary(), "TlsCertificateError");
  }
  {
    TestServer not_tls(TestServer::Mode::NotTls);
    EXPECT_EQ(probe(endpoint(not_tls.port())).summary(), "TlsHandshakeError");
  }
  // Taken from a server that is gone when the inner block ends. The port was in use a moment ago
  // and has no listener any more, so connecting to it is refused.
  std::uint16_t closed_port = 0;
  {
    TestServer gone(TestServer::Mode::NotTls);
    closed_port = gone.port();
  }
  EXPECT_EQ(probe(endpoint(closed_port)).summary(), "ConnectionRefused");
  {
    TestServer hang(TestServer::Mode::Hang);
    EXPECT_EQ(probe(endpoint(hang.port())).summary(), "ConnectionTimedOut");
    // The whole run's limit passes first.
    auto s = settings();
    // Raised above the run's limit. The exchange gets the smaller of the two, 400 ms, and since
    // the whole run is then used up the outcome is ProbeTimedOut.
    s.request_timeout = 5s;
    s.total_limit = 400ms;
    EXPECT_EQ(probe(endpoint(hang.port()), s).summary(), "ProbeTimedOut");
  }
}

TEST_F(ProbeClientTest, AggregatesOverThePinnedAddresses) {
  TestServer hang(TestServer::Mode::Hang);
  // 127.0.0.2 is loopback too, but nothing listens there on this port.
  TestServer foreign(TestServer::Mode::Answer, "server",
                     proof_answer(DirectAccessEdgeProvenance::DedicatedProxyIngress, identity('z')));
  auto e = endpoint(hang.port());
  EXPECT_EQ(probe(e, settings(), {boost::asio::ip::make_address("127.0.0.1")}).kind,
            ProbeOutcomeKind::ConnectionTimedOut);
  // Pinned per address: the foreign server is reached only through its own port.
  e.effective_port = foreign.port();
  // The first address refuses and the second answers with a proof made with another key. A
  // mismatch ranks above a refused connection, so the aggregate names the server that did answer.
  EXPECT_EQ(probe(e, settings(),
                  {boost::asio::ip::make_address("127.0.0.2"), boost::asio::ip::make_address("127.0.0.1")})
                .kind,
            ProbeOutcomeKind::TargetMismatch);
}

}  // namespace
}  // namespace virelant::direct_access
