#pragma once
// The screen composed from the top-level windows' own contents, without the
// windows the X11 capture leaves out.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>
#include <set>
#include <vector>

#include "platform/screen_capture/x11_capture_rect.hpp"

namespace virelant::platform::screen_capture::x11_capture {

// While windows are excluded, frames are composed from the windows' own
// contents: every top-level window is redirected (automatically, so the
// local screen looks the same) and the viewable ones that are not excluded
// are drawn over the desktop background into an off-screen picture. An
// excluded window thus hides nothing from the capture while it covers the
// local screen. Each window's own damage says what to compose again; a
// change of the window stack composes everything.
class WindowComposer {
 public:
  static bool available(Display* dpy);

  bool start(Display* dpy, Window root, Visual* visual, int depth, const Rect& area);
  void stop();

  bool active() const { return dpy_ != nullptr; }
  Pixmap pixmap() const { return target_pixmap_; }

  // Routes one X event; true when it calls for a new frame.
  bool note_event(const XEvent& event, int damage_event);

  // Brings the window list up to date when the stack changed, composes what
  // needs it, and gives the frame areas composed (none: nothing changed).
  std::vector<Rect> compose(const std::set<std::uint32_t>& excluded, bool everything);

 private:
  struct Tracked {
    Window window = 0;
    Rect inside;  // interior in frame coordinates
    XRenderPictFormat* format = nullptr;
    Damage damage = 0;
  };

  void forget_windows();
  void refresh_windows();
  std::vector<Rect> fetch_damage();
  void compose_area(const Rect& clip);

  Display* dpy_ = nullptr;
  Window root_ = 0;
  Rect area_;
  Pixmap target_pixmap_ = 0;
  Picture target_ = 0;
  XserverRegion region_ = 0;
  Atom background_atom_ = 0;
  Pixmap wallpaper_ = 0;
  bool redirected_ = false;
  bool layout_changed_ = true;
  std::set<std::uint32_t> excluded_;
  std::vector<Tracked> stack_;
  std::set<Drawable> damaged_;
};

}  // namespace virelant::platform::screen_capture::x11_capture
