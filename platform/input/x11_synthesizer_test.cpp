/*
 * Runs the X11 synthesiser against a live X server and checks the effects from outside, through
 * xdotool and a second X connection. One test instead names a display that cannot be opened and
 * checks both the fixed error and the logged reason. The server-based tests begin with a
 * requirement macro, and DISPLAY must lead the synthesiser and the second connection to the same
 * server.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "platform/input/input_synthesis.hpp"
#include "platform/x11/test_xvfb.hpp"
#include "shared/log/log.hpp"

namespace virelant::platform::input {
namespace {

// Returns an empty string when the command cannot be started, which makes the caller's search
// fail.
std::string run(const char* command) {
  std::array<char, 256> buf{};
  std::string out;
  FILE* p = popen(command, "r");
  if (!p) return out;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  return out;
}

TEST(X11Synthesizer, MovesThePointerAndTypesIntoAFocusedWindow) {
  VIRELANT_REQUIRE_XVFB();
  auto synth = create_x11_synthesizer();
  ASSERT_TRUE(synth) << synth.error();
  ASSERT_TRUE((*synth)->move_to(321, 234));
  EXPECT_NE(run("xdotool getmouselocation").find("x:321 y:234"), std::string::npos);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask);
  XMapRaised(d, w);
  // The window must be mapped before it can take the focus, and key events go to the focused
  // window.
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);

  ASSERT_TRUE((*synth)->key(Key::of(NamedKey::Shift), Direction::Press));
  ASSERT_TRUE((*synth)->key(Key::of_char('q'), Direction::Click));
  ASSERT_TRUE((*synth)->key(Key::of(NamedKey::Shift), Direction::Release));
  ASSERT_TRUE((*synth)->text("\xc3\xa9"));  // no key of the US layout: typed through a spare key code

  std::string typed;
  // Brings the events already sent by the server into the local queue, where XPending counts them.
  XSync(d, False);
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != KeyPress) continue;
    // Column 0 ignores modifiers, so the key reads as "q" even while Shift is held.
    const KeySym sym = XLookupKeysym(&e.xkey, 0);
    typed += XKeysymToString(sym) ? XKeysymToString(sym) : "?";
    typed += " ";
  }
  EXPECT_NE(typed.find("Shift_L q "), std::string::npos) << typed;
  // The borrowed key code is unmapped again before this client reads it, so
  // only its press is checked.
  EXPECT_EQ(std::count(typed.begin(), typed.end(), ' '), 3) << typed;
  XCloseDisplay(d);
}

TEST(X11Synthesizer, FailsWithoutADisplayWithTheFixedTextAndLogsWhy) {
  // Must exist before the call below so that it catches the log line.
  logging::ScopedLogCapture logs;
  auto synth = create_x11_synthesizer(":987");
  ASSERT_FALSE(synth);
  EXPECT_EQ(synth.error(), "no connection could be established: (failed creating event source)");
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines().back().level, logging::Level::Error);
  // The reason is logged as a quoted field, so the quotes around the display name arrive with a
  // backslash.
  EXPECT_NE(logs.lines().back().fields.find("cannot open X display \\\":987\\\""), std::string::npos)
      << logs.lines().back().fields;
}

TEST(X11Synthesizer, FarOffPointsAreHeldToTheScreenEdgeInsteadOfWrapping) {
  VIRELANT_REQUIRE_XVFB();
  auto synth = create_x11_synthesizer();
  ASSERT_TRUE(synth) << synth.error();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const int w = DisplayWidth(d, DefaultScreen(d));
  const int h = DisplayHeight(d, DefaultScreen(d));
  const auto pointer = [d] {
    Window root = 0, child = 0;
    // Starts at -1, a value no case expects, so a failed query cannot pass as a match.
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return std::pair{rx, ry};
  };
  const struct {
    std::int32_t x, y;
    std::pair<int, int> want;
  } cases[] = {
      // 40000 wraps to a negative 16-bit number, 65541 to 5.
      {100000, 20, {w - 1, 20}}, {40000, 30, {w - 1, 30}}, {65536 + 5, 40, {w - 1, 40}},
      {10, 70000, {10, h - 1}},  {-5, -100000, {0, 0}},    {w - 1, h - 1, {w - 1, h - 1}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE((*synth)->move_to(c.x, c.y));
    EXPECT_EQ(pointer(), c.want) << c.x << "," << c.y;
  }
  // button_at() moves the pointer by its own request, so its clamping is checked apart from
  // move_to().
  ASSERT_TRUE((*synth)->button_at(SynthButton::Left, Direction::Click, 100000, 50));
  EXPECT_EQ(pointer(), std::make_pair(w - 1, 50));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace virelant::platform::input
