// The real agent against requests that bend HTTP/1.1: bodies trickled to
// hold a connection before any session, and requests whose Host is missing
// or contradicted by an absolute-form target.
#include <gtest/gtest.h>

#include <future>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;

// The agent's header limit in these tests; a request before any session
// gets three of them for its header and body.
constexpr auto kHeaderLimit = 2s;
constexpr auto kRequestDeadline = 3 * kHeaderLimit;

class HttpLimitsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto agent = testkit::LocalAgent::start(
        &why, {{"VIRELANT_HTTP_HEADER_TIMEOUT_MS", std::to_string(kHeaderLimit / 1ms)}});
    if (!agent) GTEST_SKIP() << "no Local agent here: " << why;
    agent_.emplace(std::move(*agent));
    port_ = agent_->port();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // POST /api/pair announcing 4,000 bytes, then one byte every `gap`.
  testkit::Trickled trickle_pairing_body(std::chrono::milliseconds gap) const {
    const std::string head = "POST /api/pair HTTP/1.1\r\nHost: " + host() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n";
    return testkit::http_trickle("127.0.0.1", port_, head, std::string(4000, ' '), 1, gap, 20s);
  }

  std::optional<testkit::LocalAgent> agent_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpLimitsE2e, TrickledPairingBodiesAreClosedAtTheRequestDeadline) {
  // A byte a second keeps any progress limit satisfied; a byte every 20 s
  // is the slow end. Both run at once.
  auto every_second = std::async(std::launch::async, [this] { return trickle_pairing_body(1s); });
  auto every_20s = std::async(std::launch::async, [this] { return trickle_pairing_body(20s); });
  for (auto* held : {&every_second, &every_20s}) {
    const testkit::Trickled h = held->get();
    EXPECT_TRUE(h.closed);
    EXPECT_EQ(h.received, "");
    EXPECT_GE(h.took, kRequestDeadline - 100ms);
    EXPECT_LT(h.took, kRequestDeadline + kHeaderLimit + 2s);
  }
  auto status = testkit::http_request("127.0.0.1", port_, "GET", "/api/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200);
}

TEST_F(HttpLimitsE2e, HostIsRequiredInHttp11AndAnAbsoluteTargetNamesIt) {
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 200},
      {"GET /api/status HTTP/1.1\r\n\r\n", 400},
      {"GET /api/status HTTP/1.0\r\n\r\n", 200},
      // The target's authority is the host addressed, whatever Host says.
      {"GET http://evil.example/api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 403},
      {"GET http://" + host() + "/api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200},
      {"GET http://evil.example/api/status HTTP/1.0\r\n\r\n", 403},
      {"GET http://" + host() + "/api/status HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto raw = testkit::http_raw("127.0.0.1", port_, c.request);
    ASSERT_TRUE(raw) << raw.error();
    ASSERT_GE(raw->size(), 12u) << *raw;
    EXPECT_EQ(raw->substr(9, 3), std::to_string(c.status)) << *raw;
  }
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
