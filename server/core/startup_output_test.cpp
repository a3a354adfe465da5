/*
 * Pins the agent's start-up, closing, regeneration and stop texts, both as exact lines and through
 * a small parser that pulls the address, code and invite out of them as a reader behind a pipe
 * would. The formatting tests split a returned string into lines and compare; the signal tests
 * pass a capturing writer instead, once straight to the handler and once through the task after a
 * real SIGUSR1. The expiry test supplies its own time points, so nothing sleeps. The last test
 * swaps standard output for a broken pipe and has to put it back afterwards.
 */
#include "server/core/startup_output.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <sstream>

#include "server/core/app_state.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

// Six ASCII digits, so is_six_digits accepts it and the parser can find it in the banner.
const std::string kStartupCode = "482913";

// getline consumes the final line feed without adding an empty entry, so "a\n\nb\n" gives three
// lines: a, an empty one and b. A missing last line feed would not show in the result, which is
// why the raw text is checked first. Both checks are non-fatal and the lines are still returned.
std::vector<std::string> split_lines(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "blocks end with a line feed";
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

DetectedIps detected_ips(std::optional<std::string> tailscale, std::optional<std::string> same_network) {
  return DetectedIps{std::move(tailscale), std::move(same_network)};
}

// The explicit range test on '0' to '9' does not depend on the locale and needs no cast for
// negative char values.
bool is_six_digits(const std::string& text) {
  return text.size() == 6 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the desktop takes from the output, by its own rules.
struct DesktopView {
  // Set once, from the first address that is not an invite link.
  std::optional<std::string> listener;
  // Empty unless the line after a "Pairing code:" heading holds exactly one six-digit word.
  std::optional<std::string> code;
  // Everything after "/?pair=" up to the end of the line, so trailing text on that line would show
  // up as a mismatch.
  std::optional<std::string> invite;
};

// Runs three separate searches on each line, because the address, the code and the invite stand on
// different lines and any of them may be missing.
DesktopView read_like_the_desktop(const std::vector<std::string>& lines) {
  DesktopView view;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A listener already found ends this search, so the later URL with a trailing slash cannot
    // replace the bare one.
    if (const auto at = line.find("http://"); at != std::string::npos && !view.listener) {
      // If no blank follows the address, find_first_of returns npos; npos minus at is still at
      // least the length left, so substr runs to the end of the line.
      const std::string word = line.substr(at, line.find_first_of(" \t", at) - at);
      // An invite link contains "/?" and is passed over; otherwise one that came first would be
      // reported as the listener.
      if (word.find("/?") == std::string::npos) view.listener = word;
    }
    // The trimmed line must equal the heading in full, so a sentence that merely mentions the
    // pairing code does not match. Testing first against npos keeps a blank line out of substr.
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos &&
        line.substr(first, line.find_last_not_of(" \t") - first + 1) == "Pairing code:" &&
        i + 1 < lines.size()) {
      // The banner's line "    482913  (valid while Virelant is running, single-use)" splits into
      // seven words, of which only 482913 passes is_six_digits.
      std::istringstream words(lines[i + 1]);
      std::string word;
      std::vector<std::string> all;
      while (words >> word) all.push_back(word);
      // Exactly one of its words is six digits.
      if (std::count_if(all.begin(), all.end(), is_six_digits) == 1) {
        view.code = *std::find_if(all.begin(), all.end(), is_six_digits);
      }
    }
    // The 7 is the length of "/?pair=", so ".../?pair=482913" leaves 482913.
    if (const auto at = line.find("/?pair="); at != std::string::npos) view.invite = line.substr(at + 7);
  }
  return view;
}

TEST(RuleLine, FiftyFourHeavyHorizontals) {
  const std::string rule(rule_line());
  // U+2501 takes three bytes in UTF-8, so 54 characters make 162 bytes. The loop below then steps
  // through whole characters.
  ASSERT_EQ(rule.size(), 54u * 3);
  for (std::size_t i = 0; i < rule.size(); i += 3) EXPECT_EQ(rule.substr(i, 3), "\xe2\x94\x81");
}

// Comparing whole vectors also pins the blank lines and the indentation. The host appears in three
// forms: bare for the listener, with a trailing slash for entering the code, and with the pair
// query for the invite.
TEST(StartupOutput, TailscaleBannerLineByLine) {
  const auto lines =
      split_lines(format_startup_output(AccessMode::Tailscale, "100.64.1.2", 19826,
                                        detected_ips("100.64.1.2", std::nullopt), true, kStartupCode));
  const std::string rule(rule_line());
  const std::vector<std::string> expected = {
      rule,
      "  Virelant is running",
      "",
      "  Mode:",
      "    My devices via Tailscale",
      "",
      "  Open from your Tailscale devices:",
      "    http://100.64.1.2:19826",
      "",
      "  Pairing code:",
      "    482913  (valid while Virelant is running, single-use)",
      "",
      "  To connect, open this URL and enter the code:",
      "    http://100.64.1.2:19826/",
      "",
      "  Quick invite link (single-use, valid while running):",
      "    http://100.64.1.2:19826/?pair=482913",
      "",
      "  Keep the pairing code private. Anyone with this code",
      "  can access this Virelant session once.",
      "",
      "  Connected devices:",
      "    Waiting for browser connection...",
      "",
      "  Press Ctrl+C to stop.",
      rule,
  };
  EXPECT_EQ(lines, expected);
}

TEST(StartupOutput, LocalWithoutAddressAndWithoutPairing) {
  const auto lines = split_lines(format_startup_output(AccessMode::Local, "127.0.0.1", 8080,
                                                       detected_ips(std::nullopt, std::nullopt), false, ""));
  const std::string rule(rule_line());
  const std::vector<std::string> expected = {
      rule,
      "  Virelant could not find a Tailscale or Same Network address.",
      "",
      "  Virelant is available only on this computer for now.",
      "    http://localhost:8080",
      "",
      "  Start Tailscale or connect to a network, then run again.",
      "",
      "  Press Ctrl+C to stop.",
      rule,
  };
  EXPECT_EQ(lines, expected);
}

TEST(StartupOutput, SameNetworkWarningFollowsThePairingBlock) {
  const auto lines =
      split_lines(format_startup_output(AccessMode::SameNetwork, "10.1.2.3", 19826,
                                        detected_ips(std::nullopt, "10.1.2.3"), true, kStartupCode));
  // Stops the test before the fixed indexes 4 and 6 below could run past the end.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[4], "    Same Network");
  EXPECT_EQ(lines[6], "  Open from devices on the same network:");
  const auto warning = std::find(lines.begin(), lines.end(), "  \u26a0  Warning:");
  // Fatal on purpose: the checks below step to the neighbours of this iterator, which is not
  // allowed from end().
  ASSERT_NE(warning, lines.end());
  EXPECT_EQ(*(warning - 1), "");
  EXPECT_EQ(*(warning - 2), "  can access this Virelant session once.");
  EXPECT_EQ(*(warning + 1), "    Devices on the same network may reach Virelant.");
  EXPECT_EQ(*(warning + 2), "    Only use this on a trusted private network.");
  EXPECT_EQ(*(warning + 4), "  Connected devices:");
}

// Both conditions are needed: a required pairing with an empty code prints no block, and neither
// does a code that is present while pairing is not required.
TEST(StartupOutput, PairingBlockOnlyWhenRequiredAndPresent) {
  const auto has_block = [](bool required, std::string_view code) {
    const auto text = format_startup_output(AccessMode::Tailscale, "100.64.1.2", 19826, {}, required, code);
    return text.find("Pairing code:") != std::string::npos;
  };
  EXPECT_TRUE(has_block(true, kStartupCode));
  EXPECT_FALSE(has_block(true, ""));
  EXPECT_FALSE(has_block(false, kStartupCode));
}

TEST(StartupOutput, TheDesktopFindsAddressAndCodeInEveryVariant) {
  struct Case {
    const char* name;
    AccessMode mode;
    std::string host;
    DetectedIps detected;
    std::string listener;
    // Host expected in the pairing URL, kept apart from the listener because the two differ in the
    // local cases.
    std::string pairing_host;
  };
  const Case cases[] = {
      {"tailscale", AccessMode::Tailscale, "100.64.1.2", detected_ips("100.64.1.2", std::nullopt),
       "http://100.64.1.2:19826", "100.64.1.2"},
      {"same network", AccessMode::SameNetwork, "10.1.2.3", detected_ips(std::nullopt, "10.1.2.3"),
       "http://10.1.2.3:19826", "10.1.2.3"},
      // Local with an active direct-access configuration: the first address
      // line says localhost while the pairing URLs use the listening host.
      {"local with address", AccessMode::Local, "127.0.0.1", detected_ips("100.64.1.2", std::nullopt),
       "http://localhost:19826", "127.0.0.1"},
      {"local without address", AccessMode::Local, "127.0.0.1", detected_ips(std::nullopt, std::nullopt),
       "http://localhost:19826", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside the loop, since all four cases share the same
    // assertions.
    SCOPED_TRACE(c.name);
    const auto text = format_startup_output(c.mode, c.host, 19826, c.detected, true, kStartupCode);
    const auto view = read_like_the_desktop(split_lines(text));
    EXPECT_EQ(view.listener, c.listener);
    EXPECT_EQ(view.code, kStartupCode);
    EXPECT_EQ(view.invite, kStartupCode);
    // The line feed ends the searched text right after the slash, so the invite line, which goes
    // on with "?pair=", cannot satisfy this check.
    EXPECT_NE(text.find("    http://" + c.pairing_host + ":19826/\n"), std::string::npos);
  }
}

TEST(StartupOutput, ClosingLinesAndStopBanner) {
  const std::string rule(rule_line());
  // This line has no full stop, unlike the "Press Ctrl+C to stop." line inside the banner.
  EXPECT_EQ(format_closing_lines(), "  Press Ctrl+C to stop\n" + rule + "\n");
  EXPECT_EQ(format_stop_banner(),
            rule + "\n  \xf0\x9f\x96\xa5\xef\xb8\x8f  Virelant Server Stopped\n" + rule + "\n");
}

TEST(StartupOutput, RegenerationNoticeIsFourLines) {
  // The leading and middle blank lines count towards the four.
  const auto lines = split_lines(format_pairing_regenerated_notice("654321", "100.64.1.2", 19826));
  const std::vector<std::string> expected = {
      "",
      "  \xf0\x9f\x94\x84 Pairing code regenerated (SIGUSR1): 654321 (valid while running)",
      "",
      "  \xf0\x9f\x93\x8b Quick invite: http://100.64.1.2:19826/?pair=654321",
  };
  EXPECT_EQ(lines, expected);
}

TEST(PairingRegenerationSignal, NewCodeOnStandardOutputMaskedInTheLog) {
  // Created before the handler runs, so that its log lines land in the capture.
  logging::ScopedLogCapture capture;
  AppState state;
  state.mode_requires_pairing = true;
  install_pairing_code(state.pairing, kStartupCode);
  std::string out;
  handle_pairing_regeneration_signal(state, "100.64.1.2", 19826, [&](std::string_view text) { out += text; });

  const std::string code = state.pairing.state.code;
  EXPECT_NE(code, kStartupCode);
  // The expected notice is built from the code now in the state, so the printed code must be the
  // one actually installed.
  EXPECT_EQ(out, format_pairing_regenerated_notice(code, "100.64.1.2", 19826));
  EXPECT_TRUE(capture.contains("Pairing code regenerated via SIGUSR1: ******"));
  // Message and fields are searched separately, as the code could leak through either one.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find(code), std::string::npos);
    EXPECT_EQ(line.fields.find(code), std::string::npos);
  }
}

// Pairing is left at the AppState default here, which takes the handler down its log-only path: no
// output and no code created.
TEST(PairingRegenerationSignal, LocalModeOnlyLogs) {
  logging::ScopedLogCapture capture;
  AppState state;
  std::string out;
  handle_pairing_regeneration_signal(state, "127.0.0.1", 19826, [&](std::string_view text) { out += text; });
  EXPECT_EQ(out, "");
  EXPECT_EQ(state.pairing.state.code, "");
  EXPECT_TRUE(capture.contains("SIGUSR1 consumed; pairing is not required for this runtime state"));
}

TEST(PairingRegenerationSignal, SignalSentBeforeTheTaskRunsIsAnswered) {
  logging::ScopedLogCapture quiet;
  boost::asio::io_context io;
  auto state = std::make_shared<AppState>();
  state->mode_requires_pairing = true;
  install_pairing_code(state->pairing, kStartupCode);
  std::string out;
  // The call itself registers interest in the signal, before the coroutine body has run. Without
  // that, SIGUSR1's default action would end the test process at the raise below.
  auto task = make_sigusr1_task(io.get_executor(), state, "100.64.1.2", 19826, [&](std::string_view text) {
    out += text;
    // The task goes on waiting for further signals after the first, so the loop has to be stopped
    // here or run_for would use up its full time.
    io.stop();
  });
  ASSERT_EQ(::raise(SIGUSR1), 0);  // the process survives: interest is already registered
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  // Ten seconds is only an upper limit, so a notice that never comes fails the test below instead
  // of hanging it.
  io.run_for(std::chrono::seconds(10));
  EXPECT_NE(out.find("Pairing code regenerated (SIGUSR1): " + state->pairing.state.code), std::string::npos);
}

TEST(PairingCodeExpiry, ReplacesOnlyAnUnusedCodePastANonZeroAge) {
  logging::ScopedLogCapture quiet;
  using namespace std::chrono_literals;
  // All ages below are offsets from this one instant, so the result does not depend on how long
  // the test takes.
  const auto t0 = std::chrono::steady_clock::now();
  AppState state;
  state.mode_requires_pairing = true;
  {
    std::lock_guard lock(state.pairing.mutex);
    state.pairing.state = PairingCodeState::fresh(kStartupCode, t0);
  }
  EXPECT_EQ(rotate_expired_pairing_code(state, t0 + 24h), std::nullopt);  // maximum age 0

  // From here the code has a 60-second limit; the next three calls vary only the used flag and the
  // age.
  state.pairing.state.max_age_secs = 60;
  state.pairing.state.used = true;
  // A used code stays in place even when it is past its age.
  EXPECT_EQ(rotate_expired_pairing_code(state, t0 + 61s), std::nullopt);
  state.pairing.state.used = false;
  // The limit itself is not yet expired: 60 seconds is kept and 61 is replaced.
  EXPECT_EQ(rotate_expired_pairing_code(state, t0 + 60s), std::nullopt);
  const auto rotated = rotate_expired_pairing_code(state, t0 + 61s);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(*rotated, kStartupCode);
  // The returned code and the stored one must agree, or a caller would announce a code that does
  // not work.
  EXPECT_EQ(state.pairing.state.code, *rotated);
}

TEST(WriteStdout, AClosedPipeIsIgnored) {
  // With the default action, writing to a pipe that has no reader would kill the process; ignoring
  // SIGPIPE turns it into an EPIPE error from the write.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Keeps a duplicate of the real standard output, so that it can be restored and the test
  // runner's later output is not lost.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  // Getting past these two calls is the whole test; neither returns anything to check.
  print_stop_banner();
  print_startup_output(AccessMode::Local, "127.0.0.1", 19826, {}, false, "");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::signal(SIGPIPE, previous);
  SUCCEED();
}

}  // namespace
}  // namespace virelant
