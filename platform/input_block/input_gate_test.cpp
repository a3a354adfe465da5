// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include <thread>

#include "platform/input_block/fake_input_gate.hpp"
#include "platform/input_block/input_gate.hpp"
#include "platform/x11/test_xvfb.hpp"
#include "platform/x11/x11_display.hpp"

namespace virelant::platform::input_block {
namespace {

using namespace std::chrono_literals;
using Clock = EscWatch::Clock;

// EscWatch only compares key codes with the one it was built for, so any two different numbers
// would serve.
constexpr std::uint32_t kEsc = 9;
constexpr std::uint32_t kOther = 38;

// The times are made up from t0, so nothing here waits; the three watches cover a full hold, an
// early release and a late one.
TEST(EscWatchTest, FiresOnlyAfterEscapeIsHeldForTheWholeHold) {
  const Clock::time_point t0{};
  EscWatch w(kEsc);
  EXPECT_FALSE(w.note_key_down(kOther, false, t0));
  EXPECT_FALSE(w.note_key_down(kEsc, true, t0)) << "a repeat without a press holds nothing";
  EXPECT_FALSE(w.held());
  EXPECT_FALSE(w.note_key_down(kEsc, false, t0));
  EXPECT_FALSE(w.note_key_down(kEsc, false, t0 + 1s)) << "a second press keeps the first press's time";
  // The hold counts from t0 and not from the second press at 1 s, so it ends at 3 s rather than 4
  // s; 2999 ms is 1 ms short.
  EXPECT_FALSE(w.poll(t0 + 2999ms));
  EXPECT_TRUE(w.poll(t0 + 3s));
  // Once the hold has run out, other keys and repeats report it too, because nothing has cleared
  // the start time.
  EXPECT_TRUE(w.note_key_down(kOther, false, t0 + 3s));
  EXPECT_TRUE(w.note_key_down(kEsc, true, t0 + 4s));

  EscWatch released(kEsc);
  EXPECT_FALSE(released.note_key_down(kEsc, false, t0));
  EXPECT_FALSE(released.note_key_up(kEsc, t0 + 2s)) << "let go after 2 s: nothing";
  EXPECT_FALSE(released.held());
  EXPECT_FALSE(released.poll(t0 + 10s));

  EscWatch late_up(kEsc);
  EXPECT_FALSE(late_up.note_key_down(kEsc, false, t0));
  // Letting go of another key leaves the Escape hold running.
  EXPECT_FALSE(late_up.note_key_up(kOther, t0 + 1s));
  EXPECT_TRUE(late_up.note_key_up(kEsc, t0 + 3s)) << "a release at 3 s still fires";
  EXPECT_FALSE(late_up.held());
}

TEST(FakeInputGateTest, ReportsWithTheSessionsLiveFlagAndHandsTheReceiverOutOnce) {
  FakeInputGate gate;
  auto control = gate.control();
  auto events = gate.take_event_receiver();
  ASSERT_TRUE(events);
  EXPECT_FALSE(gate.take_event_receiver());
  ASSERT_TRUE(gate.install());
  ASSERT_TRUE(gate.install());
  EXPECT_EQ(control->sessions_built(), 1);
  // Kept now because control->live() gives the new session's flag after the next build.
  const auto live = control->live();
  control->fail_open(NativeBlockEvent::EmergencyLocalEscape);
  control->fail_open(NativeBlockEvent::EmergencyLocalEscape);  // reported once
  // recv waits while the queue is open and empty, so it is called only once fail_open has pushed
  // something.
  auto message = events->recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->event, NativeBlockEvent::EmergencyLocalEscape);
  // Failing open ends the blocking but does not retire the session; its flag stays true until the
  // install below.
  EXPECT_TRUE(message->live->load());
  ASSERT_TRUE(gate.install()) << "a failed-open session is replaced";
  EXPECT_EQ(control->sessions_built(), 2);
  EXPECT_FALSE(live->load());
}

// Xvfb has only the XTEST devices, which the gate must leave alone: our
// injected input still reaches X while the gate is installed.
TEST(X11InputGateTest, InjectedInputPassesWhileInstalled) {
  VIRELANT_REQUIRE_XVFB();
  auto opened = x11::X11Display::open();
  ASSERT_TRUE(opened) << opened.error();
  Display* dpy = opened->get();
  XSetWindowAttributes attrs{};
  // Keeps a window manager, if there is one, from redirecting the map request.
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | ButtonPressMask;
  const Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 200, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  // The server must have mapped the window before it gets the focus, as XSetInputFocus fails on a
  // window that is not viewable.
  XSync(dpy, False);
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  XSync(dpy, False);

  auto gate = x11_input_gate();
  auto installed = gate->install();
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(gate->install()) << "a live blocker answers at once";

  // Puts the pointer inside the 200 by 200 window at the origin, so that the click lands there;
  // the key goes to it through the focus.
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), 50, 50, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  const KeyCode a = XKeysymToKeycode(dpy, 'a');
  XTestFakeKeyEvent(dpy, a, True, CurrentTime);
  XTestFakeKeyEvent(dpy, a, False, CurrentTime);
  XSync(dpy, False);
  bool key = false, button = false;
  // Gives the events about a second to arrive, 100 rounds of 10 ms, and stops early once both
  // kinds are seen.
  for (int i = 0; i < 100 && !(key && button); ++i) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      key = key || ev.type == KeyPress;
      button = button || ev.type == ButtonPress;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE(button);
  gate->uninstall();
  XDestroyWindow(dpy, win);
  XSync(dpy, False);
}

}  // namespace
}  // namespace virelant::platform::input_block
