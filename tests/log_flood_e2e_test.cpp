// Refused requests must not flood the agent's log: a burst of pre-session
// requests beyond their budget is answered 429 every time, while the log
// gets the first warning and then at most one line a second.
#include <gtest/gtest.h>

#include <chrono>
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

TEST(LogFloodE2e, RefusedStatusRequestsWriteAFewLinesASecond) {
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

  ASSERT_TRUE(agent->wait_for_log("Pre-auth request rate-limited: category=status"));
  const auto lines = count_of(agent->logs(), "Pre-auth request rate-limited: category=status");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2) << "over " << seconds.count() << " s";
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
