/*
 * Turns the RandR monitor list of an X display into plain records and picks the main one among
 * them. The query uses RandR only from version 1.5 on and puts in one screen-sized record when it
 * has nothing usable, so its result is never empty and the id lookup finds an entry in it.
 */
#include "platform/displays/x11_monitors.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <string_view>

namespace virelant::platform::displays {

namespace {

bool panel_output_name(std::string_view name) {
  return name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI");
}

bool has_randr_monitors(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  // XRRGetMonitors needs RandR 1.5: a server answering 1.4 is refused, 1.5 and 2.0 pass.
  return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

std::vector<X11Monitor> query_x11_monitors(Display* display) {
  std::vector<X11Monitor> out;
  const Window root = DefaultRootWindow(display);
  if (has_randr_monitors(display)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    // Fetched at the first monitor that has an output, then reused for the later ones.
    XRRScreenResources* resources = nullptr;
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0 || m.name == None) continue;
      X11Monitor mon;
      mon.id = static_cast<std::uint32_t>(m.name);
      mon.x = m.x;
      mon.y = m.y;
      mon.width = static_cast<std::uint32_t>(m.width);
      mon.height = static_cast<std::uint32_t>(m.height);
      mon.primary = m.primary != 0;
      if (m.noutput > 0) {
        if (!resources) resources = XRRGetScreenResourcesCurrent(display, root);
        if (resources) {
          // The first output alone decides whether the monitor counts as built in.
          if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, m.outputs[0])) {
            mon.builtin =
                panel_output_name(std::string_view(info->name, static_cast<std::size_t>(info->nameLen)));
            XRRFreeOutputInfo(info);
          }
        }
      }
      out.push_back(mon);
    }
    if (resources) XRRFreeScreenResources(resources);
    if (monitors) XRRFreeMonitors(monitors);
  }
  // Position stays 0,0 here, and the id is a fixed 1, not an atom read from the server.
  if (out.empty()) {
    const int screen = DefaultScreen(display);
    X11Monitor whole;
    whole.id = 1;
    whole.width = static_cast<std::uint32_t>(DisplayWidth(display, screen));
    whole.height = static_cast<std::uint32_t>(DisplayHeight(display, screen));
    whole.primary = true;
    out.push_back(whole);
  }
  return out;
}

std::uint32_t main_monitor_id(const std::vector<X11Monitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return m.id;
  }
  // 0 cannot clash with a RandR monitor, since the query skips those whose name is None.
  return monitors.empty() ? 0 : monitors.front().id;
}

}  // namespace virelant::platform::displays
