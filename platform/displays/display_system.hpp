#pragma once
// Stand-in for the CoreGraphics display list: active display ids, the main
// display, and per display its bounds in global desktop points, its size in
// pixels and whether it is built in.
//
// Linux: XRandR monitors of the X display named by DISPLAY (a real display or
// Xvfb). A display id is the monitor's name atom: non-zero and stable while
// the X server runs. The main display is the primary monitor, else the
// first. Points and pixels are the same on X11. Built in means an output
// named like a laptop panel (eDP, LVDS, DSI). Without RandR monitors the
// whole screen is one display.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace virelant::platform::displays {

struct DisplayBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The CoreGraphics failure status reported when the display server cannot be reached.
inline constexpr std::int32_t kDisplayListFailure = 1000;

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;
  // At most `max_displays` ids, or a non-zero status.
  virtual std::expected<std::vector<std::uint32_t>, std::int32_t> active_display_list(
      std::uint32_t max_displays) = 0;
  virtual std::uint32_t main_display_id() = 0;
  // Unknown ids answer zeros and false, like CoreGraphics.
  virtual DisplayBounds display_bounds(std::uint32_t id) = 0;
  virtual std::uint32_t pixels_wide(std::uint32_t id) = 0;
  virtual std::uint32_t pixels_high(std::uint32_t id) = 0;
  virtual bool is_builtin(std::uint32_t id) = 0;
};

// Over the X display named by DISPLAY; the connection is opened on first use
// and again after it was lost.
std::shared_ptr<DisplaySystem> x11_display_system();

}  // namespace virelant::platform::displays
