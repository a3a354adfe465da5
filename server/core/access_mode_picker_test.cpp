/*
 * Tests the picker in layers: the key decoder with byte tables, the model by pressing keys, the
 * drawing by comparing its lines, and the whole run on a pseudo-terminal. In the terminal tests
 * the picker runs on the slave side in a second thread while the test types and reads on the
 * master side. They wait for the hint line before typing, because by then raw mode is on and the
 * keys reach the picker as raw bytes. These tests are skipped where no pseudo-terminal can be
 * opened.
 */
#include "server/core/access_mode_picker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <thread>

namespace virelant::access_mode_picker {
namespace {

using namespace std::chrono_literals;

DetectedIps picker_ips(std::optional<std::string> tailscale, std::optional<std::string> same_network) {
  return DetectedIps{std::move(tailscale), std::move(same_network)};
}

TEST(DecodeKeys, OneKeyPerSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Key> keys;
    bool incomplete;
    std::size_t consumed;
  };
  // `consumed` shows where decoding stopped: complete input is used up to its end, while the last
  // three cases leave the unfinished part. ESC "[C", ESC "[D" and ESC "[3~" make 3 + 3 + 4 = 10
  // bytes.
  const Case cases[] = {
      {"arrows", "\x1b[A\x1b[B", {Key::Up, Key::Down}, false, 6},
      {"application-mode arrows", "\x1bOA\x1bOB", {Key::Up, Key::Down}, false, 6},
      {"modified arrow", "\x1b[1;2A", {Key::Up}, false, 6},
      {"other cursor keys", "\x1b[C\x1b[D\x1b[3~", {Key::Other, Key::Other, Key::Other}, false, 10},
      {"enter", "\r\n", {Key::Enter, Key::Enter}, false, 2},
      {"ctrl+c", "\x03", {Key::CtrlC}, false, 1},
      {"plain and multibyte characters", "c\xc3\xa9", {Key::Other, Key::Other}, false, 3},
      {"alt+key", "\x1bx", {Key::Other}, false, 2},
      {"lone escape", "\x1b", {}, true, 0},
      {"unfinished sequence after a key", "q\x1b[1;", {Key::Other}, true, 1},
      {"unfinished character", "\xe2\x86", {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = decode_keys(c.bytes);
    EXPECT_EQ(decoded.keys, c.keys);
    EXPECT_EQ(decoded.incomplete, c.incomplete);
    EXPECT_EQ(decoded.consumed, c.consumed);
  }
}

TEST(PickerModel, StartsOnTheFirstAvailableOption) {
  EXPECT_EQ(PickerModel(picker_ips("100.64.1.2", "10.1.2.3")).selected(), 0u);
  EXPECT_EQ(PickerModel(picker_ips("100.64.1.2", std::nullopt)).selected(), 0u);
  // Without a Tailscale address the selection skips to the second option.
  EXPECT_EQ(PickerModel(picker_ips(std::nullopt, "10.1.2.3")).selected(), 1u);
}

TEST(PickerModel, KeysMoveWarnChooseAndCancel) {
  // Only Same Network is available, so the selection starts at 1 and option 0 can be used to raise
  // the warning.
  PickerModel model(picker_ips(std::nullopt, "10.1.2.3"));
  EXPECT_FALSE(model.warning());

  model.press(Key::Down);  // no wrapping
  EXPECT_EQ(model.selected(), 1u);
  model.press(Key::Up);
  // The second Up shows that the top does not wrap either.
  model.press(Key::Up);
  EXPECT_EQ(model.selected(), 0u);

  // Enter on an unavailable option keeps the picker open: the step is a redraw and the reason is
  // in warning().
  EXPECT_EQ(model.press(Key::Enter).kind, PickerModel::Step::Redraw);
  EXPECT_EQ(model.warning(), kTailscaleMissing);
  model.press(Key::Other);
  EXPECT_FALSE(model.warning());

  // Raises the warning again, as the selection is still on Tailscale.
  model.press(Key::Enter);
  model.press(Key::Down);  // an arrow clears the warning too
  EXPECT_FALSE(model.warning());

  const auto chosen = model.press(Key::Enter);
  EXPECT_EQ(chosen.kind, PickerModel::Step::Chosen);
  EXPECT_EQ(chosen.mode, AccessMode::SameNetwork);
  EXPECT_EQ(model.press(Key::CtrlC).kind, PickerModel::Step::Cancelled);

  // The mirror case: Down leaves the only available option, and Enter there gives the other
  // warning.
  PickerModel only_tailscale(picker_ips("100.64.1.2", std::nullopt));
  only_tailscale.press(Key::Down);
  only_tailscale.press(Key::Enter);
  EXPECT_EQ(only_tailscale.warning(), kSameNetworkMissing);
}

// Drops the colour and attribute sequences (ESC "[" digits and ";" then "m").
std::string without_colours(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\x1b[") == 0) {
      std::size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      // Only sequences ending in 'm' are skipped. Others, such as a cursor movement, stay in the
      // result, so a stray one would make the comparison fail.
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits a drawing into its prefix and the contents of its 12 lines.
std::pair<std::string, std::vector<std::string>> lines_of(const std::string& screen) {
  // Each line of a drawing begins with this pair, so whatever stands before its first occurrence
  // is the prefix that tells a first drawing from a redraw.
  const std::string line_start = "\x1b[1G\x1b[2K";
  const std::size_t first = screen.find(line_start);
  std::vector<std::string> lines;
  std::size_t at = first;
  while (at != std::string::npos && at < screen.size()) {
    EXPECT_EQ(screen.compare(at, line_start.size(), line_start), 0);
    const std::size_t end = screen.find('\n', at);
    lines.push_back(screen.substr(at + line_start.size(), end - at - line_start.size()));
    // Steps past the newline to where the next line must start; after the last line this equals
    // the size and ends the loop.
    at = end + 1;
  }
  return {screen.substr(0, first), lines};
}

TEST(RenderScreen, TwelveLinesWithTheFixedTexts) {
  PickerModel model(picker_ips(std::nullopt, "10.1.2.3"));
  model.press(Key::Up);
  model.press(Key::Enter);  // warning on the unavailable Tailscale option

  const auto [prefix, lines] = lines_of(render_screen(model, true));
  EXPECT_EQ(prefix, "\x1b[J");
  ASSERT_EQ(lines.size(), 12u);
  const std::vector<std::string> expected = {
      "  Virelant",
      "",
      "  How do you want to connect?",
      "",
      "  > My devices via Tailscale (recommended) (not detected)",
      "    Same Network",
      "",
      "  Tailscale is recommended for private access from your own devices.",
      "  Same Network allows devices on the same Wi-Fi/network to connect.",
      "",
      "  Use ↑/↓ to choose, Enter to continue, Ctrl+C to cancel.",
      "  ! Tailscale was not detected. Is Tailscale running?",
  };
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(without_colours(lines[i]), expected[i]) << "line " << i + 1;
  // Checked on the raw line, since without_colours removes the very sequence in question.
  EXPECT_NE(lines[11].find("\x1b[31m"), std::string::npos);  // the warning is red

  model.press(Key::Down);
  // Down moved to the available option and cleared the warning, so this drawing differs from the
  // first in its prefix, both option lines and the last line.
  const auto [redraw_prefix, redrawn] = lines_of(render_screen(model, false));
  EXPECT_EQ(redraw_prefix, "\x1b[12A");
  ASSERT_EQ(redrawn.size(), 12u);
  EXPECT_EQ(without_colours(redrawn[4]), "    My devices via Tailscale (recommended) (not detected)");
  EXPECT_EQ(without_colours(redrawn[5]), "  > Same Network");
  // The last line is empty but still present, which keeps the count at the 12 lines the cursor
  // moves up.
  EXPECT_EQ(redrawn[11], "");
}

// A pseudo-terminal whose far end the test types into.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    termios attributes{};
    ::cfmakeraw(&attributes);
    // Switches line editing, echo, signal keys and newline translation on, as in an ordinary
    // shell. The tests can then see raw mode clear these flags and the restore bring them back.
    attributes.c_lflag |= ICANON | ECHO | ISIG;
    attributes.c_oflag |= OPOST | ONLCR;
    attributes.c_iflag |= ICRNL;
    attributes.c_cflag |= CS8 | CREAD;
    cfsetspeed(&attributes, B38400);
    // Both descriptors become -1 on failure, which ok() reports and the destructor skips.
    if (::openpty(&master_, &slave_, nullptr, &attributes, nullptr) != 0) master_ = slave_ = -1;
  }
  ~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool ok() const { return master_ >= 0; }
  int slave() const { return slave_; }

  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  // Everything the picker wrote so far (waits for output to settle).
  std::string drain() const {
    std::string out;
    char buffer[4096];
    pollfd poll_fd{master_, POLLIN, 0};
    // Output counts as settled after 200 ms without a new byte.
    while (::poll(&poll_fd, 1, 200) > 0) {
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Waits until the output contains `needle`, returning everything read.
  std::string read_until(std::string_view needle) const {
    std::string out;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The text may arrive in pieces, so the search covers everything collected so far. After 10
    // seconds it returns what it has, and the caller's checks fail on the missing text.
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd poll_fd{master_, POLLIN, 0};
      if (::poll(&poll_fd, 1, 100) <= 0) continue;
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(RunOnTerminal, ArrowsAndEnterChooseAndTheTerminalIsRestored) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  auto picked = std::async(std::launch::async, [&] {
    return run_on_terminal(terminal.slave(), terminal.slave(), picker_ips("100.64.1.2", "10.1.2.3"));
  });
  const std::string first = terminal.read_until("Ctrl+C to cancel.");
  // Hiding the cursor comes before the first drawing, which starts with erase-below.
  EXPECT_TRUE(first.starts_with("\x1b[?25l\x1b[J")) << first;

  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal.slave(), &raw), 0);
  // Read while the picker waits for a key, so these are the settings it runs with.
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);

  // Down arrived split across two writes, then Enter.
  terminal.type("\x1b[");
  // Shorter than the 50 ms the picker allows for the rest of a sequence, so both parts join into
  // one Down. Taken separately they would be two Other keys and Enter would choose Tailscale.
  std::this_thread::sleep_for(10ms);
  terminal.type("B");
  // The move up by 12 lines appears only in a redraw, so seeing it proves that Down was handled
  // before Enter is typed.
  EXPECT_NE(terminal.read_until("\x1b[12A").find("\x1b[12A"), std::string::npos);
  terminal.type("\r");
  ASSERT_EQ(picked.wait_for(10s), std::future_status::ready);
  const auto result = picked.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, AccessMode::SameNetwork);
  // The picker has finished, so drain() returns its remaining output, including the sequence that
  // shows the cursor again.
  EXPECT_NE(terminal.drain().find("\x1b[?25h"), std::string::npos);

  termios restored{};
  ASSERT_EQ(::tcgetattr(terminal.slave(), &restored), 0);
  EXPECT_NE(restored.c_lflag & ICANON, 0u);
  EXPECT_NE(restored.c_lflag & ECHO, 0u);
}

TEST(RunOnTerminal, CtrlCPrintsCancelledAndAsksForStatusZero) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  auto picked = std::async(std::launch::async, [&] {
    return run_on_terminal(terminal.slave(), terminal.slave(), picker_ips(std::nullopt, "10.1.2.3"));
  });
  terminal.read_until("Ctrl+C to cancel.");
  terminal.type("\x1b");  // a lone Escape is just another key
  // Longer than the 50 ms wait, so the Escape is settled on its own. If 0x03 followed at once, the
  // two bytes would decode as one Alt key and the picker would not end.
  std::this_thread::sleep_for(150ms);
  terminal.type("\x03");
  ASSERT_EQ(picked.wait_for(10s), std::future_status::ready);
  const auto result = picked.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().exit_status, 0);
  EXPECT_EQ(result.error().message, "");
  const std::string out = terminal.drain();
  EXPECT_NE(out.find("\x1b[?25h"), std::string::npos);
  // The "\r\n" at the end proves that the settings were restored before the text was written: in
  // raw mode the newline would have stayed a bare "\n".
  EXPECT_NE(out.find("\nCancelled.\r\n"), std::string::npos) << out;
}

TEST(RunOnTerminal, AStopAskedWhileWaitingForAKeyEndsWithStatusZero) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  auto picked = std::async(std::launch::async, [&] {
    return run_on_terminal(terminal.slave(), terminal.slave(), picker_ips("100.64.1.2", "10.1.2.3"), stop[0]);
  });
  terminal.read_until("Ctrl+C to cancel.");
  // The picker only looks at whether the pipe is readable, so the byte's value does not matter.
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  ASSERT_EQ(picked.wait_for(10s), std::future_status::ready);
  const auto result = picked.get();
  ::close(stop[0]);
  ::close(stop[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().exit_status, 0);
  EXPECT_EQ(result.error().message, "");
  const std::string out = terminal.drain();
  EXPECT_NE(out.find("\x1b[?25h"), std::string::npos) << out;
  // Separates this exit from Ctrl+C, which has the same status and empty message but prints the
  // text.
  EXPECT_EQ(out.find("Cancelled."), std::string::npos) << out;
  termios restored{};
  ASSERT_EQ(::tcgetattr(terminal.slave(), &restored), 0);
  EXPECT_NE(restored.c_lflag & ICANON, 0u);
}

TEST(RunOnTerminal, NotATerminalFailsToEnableRawMode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe has no terminal settings, so enabling raw mode fails before anything is drawn. The call
  // returns at once and needs no second thread.
  const auto result = run_on_terminal(fds[0], fds[1], picker_ips("100.64.1.2", std::nullopt));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().exit_status, 1);
  EXPECT_TRUE(result.error().message.starts_with("failed to enable raw mode")) << result.error().message;
}

}  // namespace
}  // namespace virelant::access_mode_picker
