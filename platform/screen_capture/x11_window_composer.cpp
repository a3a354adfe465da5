// The window composer of the X11 capture: redirected windows drawn with XRender.
#include "platform/screen_capture/x11_window_composer.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>

#include "platform/x11/x11_display.hpp"

namespace virelant::platform::screen_capture::x11_capture {

bool WindowComposer::available(Display* dpy) {
  int event = 0, error = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(dpy, &event, &error)) return false;
  XCompositeQueryVersion(dpy, &major, &minor);
  if (major == 0 && minor < 2) return false;
  return XRenderQueryExtension(dpy, &event, &error) != 0;
}

bool WindowComposer::start(Display* dpy, Window root, Visual* visual, int depth, const Rect& area) {
  dpy_ = dpy;
  root_ = root;
  area_ = area;
  XRenderPictFormat* format = XRenderFindVisualFormat(dpy, visual);
  if (!format) return false;
  x11::ErrorTrap trap(dpy);
  XCompositeRedirectSubwindows(dpy, root, CompositeRedirectAutomatic);
  redirected_ = true;
  XSelectInput(dpy, root, SubstructureNotifyMask);
  target_pixmap_ = XCreatePixmap(dpy, root, static_cast<unsigned>(area.w), static_cast<unsigned>(area.h),
                                 static_cast<unsigned>(depth));
  target_ = XRenderCreatePicture(dpy, target_pixmap_, format, 0, nullptr);
  region_ = XFixesCreateRegion(dpy, nullptr, 0);
  background_atom_ = XInternAtom(dpy, "_XROOTPMAP_ID", False);
  layout_changed_ = true;
  if (trap.sync_failed()) {
    stop();
    return false;
  }
  return true;
}

void WindowComposer::stop() {
  if (!dpy_) return;
  x11::ErrorTrap trap(dpy_);
  forget_windows();
  XSelectInput(dpy_, root_, NoEventMask);
  if (region_) XFixesDestroyRegion(dpy_, region_);
  if (target_) XRenderFreePicture(dpy_, target_);
  if (target_pixmap_) XFreePixmap(dpy_, target_pixmap_);
  if (redirected_) XCompositeUnredirectSubwindows(dpy_, root_, CompositeRedirectAutomatic);
  (void)trap.sync_failed();
  region_ = 0;
  target_ = 0;
  target_pixmap_ = 0;
  redirected_ = false;
  dpy_ = nullptr;
}

bool WindowComposer::note_event(const XEvent& event, int damage_event) {
  if (event.type == damage_event + XDamageNotify) {
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (notify.drawable == root_) return false;  // the screen itself: our windows say more
    damaged_.insert(notify.drawable);
    return true;
  }
  switch (event.type) {
    case CreateNotify:
    case DestroyNotify:
    case MapNotify:
    case UnmapNotify:
    case ConfigureNotify:
    case ReparentNotify:
    case CirculateNotify:
      layout_changed_ = true;
      return true;
    default:
      return false;
  }
}

std::vector<Rect> WindowComposer::compose(const std::set<std::uint32_t>& excluded, bool everything) {
  x11::ErrorTrap trap(dpy_);
  std::vector<Rect> changed;
  const Rect whole{0, 0, area_.w, area_.h};
  if (everything || layout_changed_ || excluded != excluded_) {
    excluded_ = excluded;
    refresh_windows();
    layout_changed_ = false;
    damaged_.clear();
    changed.push_back(whole);
  } else {
    changed = fetch_damage();
  }
  for (const Rect& r : changed) compose_area(r);
  // A window that vanished mid-frame is simply left out.
  (void)trap.sync_failed();
  return changed;
}

void WindowComposer::forget_windows() {
  for (const auto& w : stack_) {
    if (w.damage) XDamageDestroy(dpy_, w.damage);
  }
  stack_.clear();
}

void WindowComposer::refresh_windows() {
  forget_windows();
  damaged_.clear();
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy_, root_, &root_return, &parent, &children, &count)) return;
  // Bottom to top, as XQueryTree lists them.
  for (unsigned i = 0; i < count; ++i) {
    if (excluded_.count(static_cast<std::uint32_t>(children[i]))) continue;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable ||
        attrs.c_class == InputOnly) {
      continue;
    }
    Tracked t;
    t.window = children[i];
    t.inside = {attrs.x + attrs.border_width - area_.x, attrs.y + attrs.border_width - area_.y, attrs.width,
                attrs.height};
    t.format = XRenderFindVisualFormat(dpy_, attrs.visual);
    if (!t.format || intersect(t.inside, Rect{0, 0, area_.w, area_.h}).w <= 0) continue;
    t.damage = XDamageCreate(dpy_, t.window, XDamageReportNonEmpty);
    stack_.push_back(t);
  }
  if (children) XFree(children);
  wallpaper_ = 0;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, root_, background_atom_, 0, 1, False, XA_PIXMAP, &type, &format, &items,
                         &after, &data) == Success &&
      data && type == XA_PIXMAP && format == 32 && items == 1) {
    wallpaper_ = *reinterpret_cast<Pixmap*>(data);
  }
  if (data) XFree(data);
}

std::vector<Rect> WindowComposer::fetch_damage() {
  std::vector<Rect> out;
  const Rect bounds{0, 0, area_.w, area_.h};
  for (const auto& w : stack_) {
    if (!damaged_.count(w.window)) continue;
    XDamageSubtract(dpy_, w.damage, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy_, region_, &count);
    for (int i = 0; rects && i < count; ++i) {
      const Rect r = intersect(
          intersect(Rect{w.inside.x + rects[i].x, w.inside.y + rects[i].y, rects[i].width, rects[i].height},
                    w.inside),
          bounds);
      if (r.w > 0) out.push_back(r);
    }
    if (rects) XFree(rects);
  }
  damaged_.clear();
  return out;
}

void WindowComposer::compose_area(const Rect& clip) {
  XRenderColor black{0, 0, 0, 0xffff};
  XRenderFillRectangle(dpy_, PictOpSrc, target_, &black, clip.x, clip.y, static_cast<unsigned>(clip.w),
                       static_cast<unsigned>(clip.h));
  // The desktop's wallpaper, when the desktop publishes one.
  if (wallpaper_) {
    XWindowAttributes root_attrs{};
    XGetWindowAttributes(dpy_, root_, &root_attrs);
    if (XRenderPictFormat* pf = XRenderFindVisualFormat(dpy_, root_attrs.visual)) {
      const Picture source = XRenderCreatePicture(dpy_, wallpaper_, pf, 0, nullptr);
      XRenderComposite(dpy_, PictOpSrc, source, None, target_, area_.x + clip.x, area_.y + clip.y, 0, 0,
                       clip.x, clip.y, static_cast<unsigned>(clip.w), static_cast<unsigned>(clip.h));
      XRenderFreePicture(dpy_, source);
    }
  }
  for (const auto& w : stack_) {
    const Rect part = intersect(w.inside, clip);
    if (part.w <= 0) continue;
    XRenderPictureAttributes pa{};
    pa.subwindow_mode = IncludeInferiors;
    const Picture source = XRenderCreatePicture(dpy_, w.window, w.format, CPSubwindowMode, &pa);
    const bool has_alpha = w.format->type == PictTypeDirect && w.format->direct.alphaMask != 0;
    XRenderComposite(dpy_, has_alpha ? PictOpOver : PictOpSrc, source, None, target_, part.x - w.inside.x,
                     part.y - w.inside.y, 0, 0, part.x, part.y, static_cast<unsigned>(part.w),
                     static_cast<unsigned>(part.h));
    XRenderFreePicture(dpy_, source);
  }
}

}  // namespace virelant::platform::screen_capture::x11_capture
