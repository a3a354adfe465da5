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
#include <optional>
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
  bool close = false;                 // close the connection without answering
  int chunked = 0;                    // > 0: the body in chunks of this many bytes, no length
  std::optional<std::size_t> length;  // a declared length other than the body's
  int hold_ms = 0;                    // then the connection stays open this long
};

struct MockRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::string body;
};

class MockAccountService {
 public:
  // Listens on 127.0.0.1 (inside `netns` when given), on `port` (0: any
  // free one); with `plain_http` without TLS.
  static std::expected<MockAccountService, std::string> start(const std::string& netns = {},
                                                              std::uint16_t port = 0,
                                                              bool plain_http = false);
  MockAccountService(MockAccountService&&) noexcept;
  MockAccountService& operator=(MockAccountService&&) noexcept;
  ~MockAccountService();

  // "https://127.0.0.1:PORT/" ("http://" with plain_http)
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

// The service's desktop endpoints and well-formed sample records, shared by
// the account's unit and end-to-end tests.
namespace account_fixtures {

inline constexpr std::string_view kStart = "/api/auth/desktop/start";
inline constexpr std::string_view kPoll = "/api/auth/desktop/poll";
inline constexpr std::string_view kSession = "/api/auth/desktop/session";
inline constexpr std::string_view kMe = "/api/auth/desktop/me";
inline constexpr std::string_view kRegister = "/api/auth/desktop/targets/register";
inline constexpr std::string_view kLogout = "/api/auth/desktop/logout";
inline constexpr std::string_view kReleasesLatest = "/api/releases/latest";

inline constexpr std::string_view kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr std::string_view kPollToken = "_-7t7Ovq6ejn5uXk4-Lh4N_e3dzb2tnY19bV1NPS0dA";
inline constexpr std::string_view kUserId = "0190a4b2-7c3d-7e4f-8a1b-000000000001";
inline constexpr std::string_view kOtherUserId = "0190a4b2-7c3d-7e4f-8a1b-000000000002";
inline constexpr std::string_view kTransaction = "0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";

inline std::string user_body(std::string_view id = kUserId) {
  return R"({"id":")" + std::string(id) + R"(","email":"owner@example.com"})";
}

inline std::string start_body(std::string_view transaction = kTransaction, std::string_view extra = {}) {
  return R"({"transaction_id":")" + std::string(transaction) + R"(","poll_token":")" +
         std::string(kPollToken) + R"(","expires_in_seconds":600,"poll_interval_seconds":3)" +
         std::string(extra) + "}";
}

inline std::string release_body(std::string_view channel, std::string_view version,
                                std::string_view extra = {}) {
  return R"({"channel":")" + std::string(channel) + R"(","version":")" + std::string(version) + "\"" +
         std::string(extra) + "}";
}

inline std::string session_body(std::string_view token = kToken) {
  return R"({"session_token":")" + std::string(token) + R"(","user":)" + user_body() + "}";
}

// An agreeable service: every step of signing in and out succeeds; tests
// script the exceptions.
inline void answer_agreeably(MockAccountService& mock) {
  mock.set_default(kStart, {202, start_body()});
  mock.set_default(kPoll, {200, R"({"status":"approved"})"});
  mock.set_default(kSession, {200, session_body()});
  mock.set_default(kRegister, {204, ""});
  mock.set_default(kMe, {200, user_body()});
  mock.set_default(kLogout, {204, ""});
}

}  // namespace account_fixtures

}  // namespace virelant::testkit
