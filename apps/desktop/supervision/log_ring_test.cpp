/*
 * Pins the text rules for agent output with tables of sample lines, then checks the ring's
 * trimming, its error search, the entry JSON and the time conversion. A table row is one line with
 * its expected result, and a mismatch prints the line. The error search test builds up one ring
 * step by step, so its later expectations rely on the entries added before them.
 */
#include "apps/desktop/supervision/log_ring.hpp"

#include <gtest/gtest.h>

namespace virelant::supervision {
namespace {

TEST(AgentOutput, OnlySixDigitCode) {
  const struct {
    std::string_view line;
    std::optional<std::string> code;
  } cases[] = {
      {"   482913", "482913"},
      {"Code: 482913 now", "482913"},
      {"\xE2\x80\x83"
       "482913\t",
       "482913"},  // Unicode white space separates too
      {"482913 123456", std::nullopt},
      {"x482913", std::nullopt},
      {"4829134", std::nullopt},
      {"48291", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(only_six_digit_code_in_line(c.line), c.code) << c.line;
}

// The plain marker's search runs to the end of the line, so in the third row it already finds
// 555666 beyond the second marker. The second row is the one that needs the SIGUSR1 marker, as the
// plain one does not occur there.
TEST(AgentOutput, RegeneratedCode) {
  const struct {
    std::string_view line;
    std::optional<std::string> code;
  } cases[] = {
      {"Pairing code regenerated: 111222", "111222"},
      {"2026 INFO x: Pairing code regenerated (SIGUSR1): 333444 (old code void)", "333444"},
      {"Pairing code regenerated: none Pairing code regenerated (SIGUSR1): 555666", "555666"},
      {"Pairing code regenerated: abc 12345 654321", "654321"},
      {"Pairing code regenerated:777888", "777888"},
      {"Pairing code regenerated: 77788 x7778889", std::nullopt},
      {"Pairing code: 111222", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(regenerated_pairing_code_from_line(c.line), c.code) << c.line;
}

TEST(AgentOutput, InviteLinkCode) {
  const struct {
    std::string_view line;
    std::optional<std::string> code;
  } cases[] = {
      {"  http://127.0.0.1:19826/?pair=123456", "123456"},
      {"http://x/?pair=123456abc", "123456"},
      {"http://x/?pair=12345", std::nullopt},
      {"http://x/?pair=1234567", std::nullopt},
      {"http://x/?code=123456", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(invite_link_code(c.line), c.code) << c.line;
}

TEST(AgentOutput, ListenerUrl) {
  const struct {
    std::string_view line;
    std::optional<std::string> url;
  } cases[] = {
      {"http://127.0.0.1:19826", "http://127.0.0.1:19826"},
      {"Listening on http://100.64.0.7:19826 (tailscale)", "http://100.64.0.7:19826"},
      {"http://127.0.0.1:19826/?pair=123456", std::nullopt},
      {"see http://[fd00::1]:19826\xC2\xA0next", "http://[fd00::1]:19826"},
      {"http://localhost:19826", "http://127.0.0.1:19826"},
      {"http://localhost", "http://127.0.0.1"},
      {"http://localhostname:19826", "http://localhostname:19826"},
      {"https://127.0.0.1:19826", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listener_url_in_line(c.line), c.url) << c.line;
}

TEST(LogRing, KeepsTheNewest200) {
  LogRing ring;
  for (int i = 0; i < 201; ++i) ring.append({static_cast<std::uint64_t>(i), "line " + std::to_string(i)});
  ASSERT_EQ(ring.entries().size(), 200u);
  EXPECT_EQ(ring.entries().front().message, "line 1");
  EXPECT_EQ(ring.newest()->message, "line 200");
}

TEST(LogRing, LastErrorLineOfARun) {
  LogRing ring;
  for (const char* m :
       {"[err] before", "[desktop] Server started (PID: 7)", "out", "[err] first", "[err] second", "tail"}) {
    ring.append({0, m});
  }
  // The walk passes "tail" and stops at the newest error, so "first" is not returned, and "[err]
  // before" lies beyond the start line.
  EXPECT_EQ(ring.last_error_line("[desktop] Server started (PID: 7)"), "second");
  // The new start line is now the newest entry, so the next search ends at its first step although
  // older errors are still in the ring.
  ring.append({0, "[desktop] Server started (PID: 8)"});
  EXPECT_EQ(ring.last_error_line("[desktop] Server started (PID: 8)"), std::nullopt);
  // A start line that left the ring: the newest error line anywhere.
  EXPECT_EQ(ring.last_error_line("[desktop] Server started (PID: 1)"), "second");
}

TEST(LogRing, EntryJsonAndTimestamps) {
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((DesktopLogEntry{12, "m"}).to_json().dump(), R"({"timestamp":12,"message":"m"})");
  using std::chrono::system_clock;
  EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123))),
            1'700'000'000'123u);
  EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::milliseconds(-5))), 0u);
}

}  // namespace
}  // namespace virelant::supervision
