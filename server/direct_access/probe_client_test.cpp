// The outbound probe over libcurl against HTTPS test servers on loopback,
// with a private root passed as the built-in roots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "server/direct_access/probe.hpp"
#include "shared/base/base64.hpp"
#include "tests/support/files.hpp"

namespace virelant::direct_access {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A root, a server certificate it signs (probe.test and 127.0.0.1), and an
// unrelated self-signed one, made with the openssl tool.
struct Certificates {
  testkit::TempDir dir = testkit::temp_dir("virelant-probe-tls");
  bool ok = false;

  Certificates() {
    const std::string d = dir.path().string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    ok = testkit::write_file(dir / "ext.cnf", "subjectAltName=DNS:probe.test,IP:127.0.0.1\n").has_value() &&
         std::system(("openssl req -x509" + ec + " -keyout " + d + "/root.key -out " + d +
                      "/root.pem -days 2 -subj /CN=Probe-Test-Root -addext basicConstraints=critical,CA:TRUE"
                      " -addext keyUsage=critical,keyCertSign" +
                      quiet)
                         .c_str()) == 0 &&
         std::system(("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
                      "/server.csr -subj /CN=probe.test" + quiet)
                         .c_str()) == 0 &&
         std::system(("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/root.pem -CAkey " + d +
                      "/root.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                      "/ext.cnf" + quiet)
                         .c_str()) == 0 &&
         std::system(("openssl req -x509" + ec + " -keyout " + d + "/other.key -out " + d +
                      "/other.pem -days 2 -subj /CN=probe.test -addext subjectAltName=DNS:probe.test" + quiet)
                         .c_str()) == 0;
  }
};

const Certificates& certificates() {
  static const Certificates certs;
  return certs;
}

// Serves connections on 127.0.0.1 until destroyed. `tls` false: plain text
// bytes in answer to anything (a broken TLS peer).
class TestServer {
 public:
  using Respond = std::function<std::string(const std::string& request_head, const std::string& body)>;
  enum class Mode { Answer, Hang, NotTls };

  TestServer(Mode mode, std::string cert = "server", Respond respond = {})
      : mode_(mode), respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    const auto& d = certificates().dir;
    SSL_CTX_use_certificate_file(ctx_, (d / (cert + ".pem")).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (d / (cert + ".key")).c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::string last_head() const {
    std::lock_guard lock(mutex_);
    return last_head_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    if (mode_ == Mode::NotTls) {
      const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\nnot tls at all\r\n";
      char buf[512];
      (void)!::read(client, buf, sizeof buf);
      (void)!::write(client, junk.data(), junk.size());
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[4096];
      std::size_t head_end = std::string::npos;
      std::size_t need = 0;
      while (true) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          const auto cl = data.find("Content-Length: ");
          need = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
      }
      const std::string head = data.substr(0, head_end);
      {
        std::lock_guard lock(mutex_);
        last_head_ = head;
      }
      if (mode_ == Mode::Hang) {
        while (!stop_) std::this_thread::sleep_for(20ms);
      } else if (head_end != std::string::npos) {
        const std::string answer = respond_(head, data.substr(head_end + 4));
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  Mode mode_;
  Respond respond_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string last_head_;
};

std::string http_answer(int status, std::string body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

ProbeIdentity identity(char fill = 'k') {
  ProbeIdentity id;
  id.probe_id = std::string(43, 'p');
  id.key.fill(static_cast<std::uint8_t>(fill));
  return id;
}

// An agent's answer: the proof of `key_owner` for `provenance`.
TestServer::Respond proof_answer(DirectAccessEdgeProvenance provenance, ProbeIdentity key_owner = identity(),
                                 int protocol = 2) {
  return [=](const std::string&, const std::string& body) {
    ProbeChallenge challenge{};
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

class ProbeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test servers write to clients that may have given up already.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(certificates().ok) << "openssl could not make the test certificates";
  }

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
    s.request_timeout = 700ms;
    s.total_limit = 5s;
    return s;
  }

  static ProbeOutcome probe(const DirectAccessEndpoint& e, ProbeClientSettings s = settings(),
                            std::vector<boost::asio::ip::address> addresses = {
                                boost::asio::ip::make_address("127.0.0.1")}) {
    ProbeChallenge challenge{};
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
  EXPECT_EQ(outcome.origin, "https://probe.test:" + std::to_string(server.port()));
  EXPECT_EQ(outcome.address, boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(outcome.provenance, DirectAccessEdgeProvenance::DedicatedProxyIngress);
  const std::string head = server.last_head();
  EXPECT_TRUE(head.starts_with("POST /p/" + identity().probe_id + " HTTP/1.1")) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 32"), std::string::npos) << head;

  TestServer trusted(TestServer::Mode::Answer, "server",
                     proof_answer(DirectAccessEdgeProvenance::ExplicitTrustedProxy));
  EXPECT_EQ(probe(endpoint(trusted.port())).provenance, DirectAccessEdgeProvenance::ExplicitTrustedProxy);
}

TEST_F(ProbeClientTest, EveryAnswerOfAServer) {
  struct Case {
    TestServer::Respond respond;
    ProbeOutcomeKind expected;
  };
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
  EXPECT_EQ(probe(e, settings(),
                  {boost::asio::ip::make_address("127.0.0.2"), boost::asio::ip::make_address("127.0.0.1")})
                .kind,
            ProbeOutcomeKind::TargetMismatch);
}

}  // namespace
}  // namespace virelant::direct_access
