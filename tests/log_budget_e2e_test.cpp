// A day's log file whose budget is spent, by earlier runs or by a flood,
// still takes the lines that say who got in, while the lines clients cause
// stop there, and the folder stays bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kHost = "100.64.1.27";
constexpr std::uintmax_t kBudget = 256ull * 1024 * 1024;

std::string today_file_name() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[32];
  std::strftime(name, sizeof name, "agent.log.%Y-%m-%d", &utc);
  return name;
}

// What the file holds past `from`.
std::string tail_of(const fs::path& file, std::uintmax_t from) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
  return total;
}

TEST(LogBudgetE2e, ASpentDayStillTellsWhoGotIn) {
  testkit::TempDir logs("virelant-log-budget");
  const fs::path day = logs / today_file_name();
  {
    // Earlier runs wrote the day's whole budget (a sparse file of that size).
    std::ofstream(day).put('\n');
    fs::resize_file(day, kBudget);
  }
  std::string why;
  auto started =
      testkit::TailscaleAgent::start(&why, "vl-budget", kHost, {{"VIRELANT_LOG_DIR", logs.path()}});
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  const auto written = [&] { return tail_of(day, kBudget); };

  auto ran = t.ns.run_inside([&] {
    // Refusals a client causes, beyond their budget: not written any more.
    for (int i = 0; i < 200; ++i) (void)t.request("GET", "/api/status");
    auto paired = t.pair(t.code);
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string token = paired.json().value("session_token", "");
    auto ws = testkit::WsClient::connect(kHost, t.port, "/ws", {{"Origin", t.origin()}});
    ASSERT_TRUE(ws) << ws.error().message;
    ASSERT_TRUE(ws->send_text(json{{"type", "session_auth"}, {"token", token}}.dump()));
    ASSERT_TRUE(testkit::next_of_type(*ws, "session_auth_ok").has_value());
    EXPECT_TRUE(testkit::wait_until(
        [&] {
          const auto text = written();
          return text.find("Pairing successful: session created") != std::string::npos &&
                 text.find("Session connected: ") != std::string::npos;
        },
        5s, 50ms))
        << written();
  });
  ASSERT_TRUE(ran.has_value());
  ASSERT_TRUE(t.agent.send_signal(SIGTERM));
  const auto exited = t.agent.wait_exit(20s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->value, 0);

  const auto text = written();
  EXPECT_EQ(text.find("Pre-auth request rate-limited"), std::string::npos) << text;
  EXPECT_NE(text.find("Daily log file full: lines that clients cause are left out until the next day"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Daily log file full: lines left out suppressed="), std::string::npos) << text;
  EXPECT_LE(folder_bytes(logs.path()), 300ull * 1024 * 1024);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
