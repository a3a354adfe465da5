/*
 * Runs a small HTTPS server on a loopback port in its own thread, so a probe can meet a good peer,
 * a silent one or one that does not speak TLS. The certificates are made once per process and
 * shared by the servers, each of which loads one pair by file stem. A connection passes from the
 * accept loop to the handler, which does the handshake, reads one request, records its head and
 * then answers or stalls by mode. Destruction stops the loop and joins the thread before the TLS
 * context is freed.
 */
#pragma once
// Test only: HTTPS test endpoints on loopback for the outbound probe, with a
// private root made by the openssl tool (passed to the probe as its roots).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/files.hpp"

namespace virelant::direct_access::tls_testing {

using namespace std::chrono_literals;

// A root, a server certificate it signs (probe.test and 127.0.0.1), and an
// unrelated self-signed one, made with the openssl tool.
struct Certificates {
  testkit::TempDir dir = testkit::temp_dir("virelant-probe-tls");
  // True when the extension file and every openssl command succeeded; the tool's output is
  // discarded, so this flag is the sign of a failed setup.
  bool ok = false;

  Certificates() {
    const std::string d = dir.path().string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    // The && chain is also the order of work: signing server.csr needs ext.cnf, root.key and
    // root.pem from earlier steps, and the first failure skips the rest. The "other" certificate
    // carries the right name, probe.test, but is self-signed, so a client trusting root.pem
    // refuses it for its issuer and not for its name.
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

inline const Certificates& certificates() {
  static const Certificates certs;
  return certs;
}

// Serves connections on 127.0.0.1 until destroyed. `tls` false: plain text
// bytes in answer to anything (a broken TLS peer).
class TestServer {
 public:
  using Respond = std::function<std::string(const std::string& request_head, const std::string& body)>;
  // Hang completes the handshake and reads the request, then stays silent until the server is
  // destroyed. Answer calls `respond`, so that mode needs a callback.
  enum class Mode { Answer, Hang, NotTls };

  TestServer(Mode mode, std::string cert = "server", Respond respond = {})
      : mode_(mode), respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The port was left at zero, so the kernel picked a free one at bind; it has to be read back
    // here.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    const auto& d = certificates().dir;
    SSL_CTX_use_certificate_file(ctx_, (d / (cert + ".pem")).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (d / (cert + ".key")).c_str(), SSL_FILETYPE_PEM);
    // Started last, because the thread uses the socket, context, mode and callback set up above.
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    // Set before the shutdown so a handler stalled in Hang leaves its sleep loop; the shutdown
    // wakes a blocked accept.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  // Head without its closing blank line, copied under the lock because the server thread writes
  // it. It is stored before the answer is sent, so a client holding its answer finds its own
  // request here.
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
    // A client that refuses the certificate fails the handshake, which leaves the last head
    // unchanged.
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
          // Skips the 16 characters of "Content-Length: ". With the head ending at 100 and a
          // length of 20, reading stops once 100 + 4 + 20 = 124 bytes are in.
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

// The length is counted from the body, so "{}" gives 2; "Connection: close" fits a server that
// handles one request per connection.
inline std::string http_answer(int status, std::string body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace virelant::direct_access::tls_testing
