// Refused requests must not flood the agent's log: a burst of pre-session
// requests beyond their budget is answered 429 every time, while the log
// gets the first ten warnings, then at most three lines a second, and soon
// after the burst a line that tells the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::LocalAgent;

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The events the lines holding `needle` tell: each line and its
// "suppressed=N".
std::uint64_t told(const std::string& text, std::string_view needle) {
  std::uint64_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++n;
    const auto end = text.find('\n', at);
    const auto field = text.substr(at, end - at).find(" suppressed=");
    if (field != std::string::npos) n += std::stoull(text.substr(at + field + 12));
  }
  return n;
}

TEST(LogFloodE2e, RefusedStatusRequestsWriteAFewLinesASecond) {
  // Whether the agent goes on or is stopped right after the flood, every
  // refusal is told.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped after the flood" : "quiet after the flood");
    std::string why;
    auto agent = LocalAgent::start(&why);
    if (!agent) GTEST_SKIP() << "no Local agent here: " << why;
    auto connection = testkit::HttpConnection::connect("127.0.0.1", agent->port());
    ASSERT_TRUE(connection) << connection.error();

    // /api/status admits 120 a minute from one client; every later request is refused.
    const auto start = std::chrono::steady_clock::now();
    int admitted = 0, refused = 0;
    for (int i = 0; i < 1200; ++i) {
      auto r = connection->request("GET", "/api/status");
      ASSERT_TRUE(r) << r.error();
      if (r->status == 429) {
        ++refused;
      } else {
        ASSERT_EQ(refused, 0) << "admitted after a refusal";
        ++admitted;
      }
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(admitted, 120);
    EXPECT_EQ(admitted + refused, 1200);

    constexpr std::string_view kLine = "Pre-auth request rate-limited: category=status";
    if (stop) {
      ASSERT_TRUE(agent->process().send_signal(SIGTERM));
      const auto exited = agent->process().wait_exit(20s);
      ASSERT_TRUE(exited);
      EXPECT_EQ(exited->value, 0);
    } else {
      // Nothing more is sent: within about 2 s every refusal is told.
      EXPECT_TRUE(testkit::wait_until(
          [&] { return told(agent->logs(), kLine) >= static_cast<std::uint64_t>(refused); }, 5s, 100ms));
    }
    const auto logs = agent->logs();
    EXPECT_EQ(told(logs, kLine), static_cast<std::uint64_t>(refused));
    const auto lines = count_of(logs, kLine);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10 + 3 * static_cast<std::size_t>(seconds.count() + 1) + 1)
        << "over " << seconds.count() << " s";
  }
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
