#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "platform/input/input_synthesis.hpp"
#include "platform/x11/test_xvfb.hpp"

namespace virelant::platform::input {
namespace {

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
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);

  ASSERT_TRUE((*synth)->key(Key::of(NamedKey::Shift), Direction::Press));
  ASSERT_TRUE((*synth)->key(Key::of_char('q'), Direction::Click));
  ASSERT_TRUE((*synth)->key(Key::of(NamedKey::Shift), Direction::Release));
  ASSERT_TRUE((*synth)->text("\xc3\xa9"));  // no key of the US layout: typed through a spare key code

  std::string typed;
  XSync(d, False);
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != KeyPress) continue;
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

TEST(X11Synthesizer, FailsWithoutADisplay) {
  auto synth = create_x11_synthesizer(":987");
  ASSERT_FALSE(synth);
  EXPECT_TRUE(synth.error().starts_with("no connection could be established: (")) << synth.error();
}

}  // namespace
}  // namespace virelant::platform::input
