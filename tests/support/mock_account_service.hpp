// The scripted account service of the desktop's tests: HTTPS on 127.0.0.1
// with a certificate of a test authority made by openssl, per-path answers
// (status, exact body, headers, delay, closed connection) and every request
// recorded. The desktop trusts the test authority only inside a private
// mount namespace where the system's CA bundle is replaced, by a bind mount,
// with a copy that has the test authority appended; the machine's own store
// is never touched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"

namespace virelant::testkit {

// A test authority and a server certificate for 127.0.0.1 and localhost,
// made once per process in a temporary folder.
struct TestCa {
  std::filesystem::path folder;
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
std::expected<TestCa, std::string> test_ca();

// The system bundle every TLS client of this process (and its children) reads.
inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Moves this process into a mount namespace of its own in which the system
// bundle has the test authority appended. Must run while the process has one
// thread. Needs root.
std::expected<void, std::string> trust_test_ca_privately(const TestCa& ca);

struct MockAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  bool close = false;  // close the connection without answering
};

struct MockRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::string body;
};

class MockAccountService {
 public:
  // Listens on 127.0.0.1 (inside `netns` when given).
  static std::expected<MockAccountService, std::string> start(const std::string& netns = {});
  MockAccountService(MockAccountService&&) noexcept;
  MockAccountService& operator=(MockAccountService&&) noexcept;
  ~MockAccountService();

  // "https://127.0.0.1:PORT/"
  std::string origin() const;
  std::uint16_t port() const;

  // Answers used once each, in order, before the path's default.
  void script(std::string_view path, std::vector<MockAnswer> answers);
  void set_default(std::string_view path, MockAnswer answer);
  std::vector<MockRequest> requests() const;
  std::vector<MockRequest> requests(std::string_view path) const;
  void clear_requests();

  struct Impl;

 private:
  explicit MockAccountService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Gives `ca` to a gtest program: every test process first moves into its
// private mount namespace (a failure ends the program).
void install_test_ca_environment();

}  // namespace virelant::testkit
