#pragma once
// XRandR monitors of one X display, shared by the display list and the
// capture stand-in so that both agree on display ids and geometry.
#include <cstdint>
#include <vector>

// Xlib's Display, without pulling its macros into every includer.
struct _XDisplay;
using Display = _XDisplay;

namespace virelant::platform::displays {

struct X11Monitor {
  std::uint32_t id = 0;  // the monitor's name atom
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool builtin = false;
};

// Active monitors in the server's order; the whole screen as one monitor
// when RandR reports none.
std::vector<X11Monitor> query_x11_monitors(Display* display);

// The primary monitor's id, else the first's; 0 when there is none.
std::uint32_t main_monitor_id(const std::vector<X11Monitor>& monitors);

}  // namespace virelant::platform::displays
