// The X pointer in the X11 capture's frames: watching it, reading its image, drawing it.
#include "platform/screen_capture/x11_pointer_overlay.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>

namespace virelant::platform::screen_capture::x11_capture {
namespace {

// A premultiplied pixel over a screen pixel; the screen's fourth byte stays.
std::uint32_t over(std::uint32_t src, std::uint32_t dst) {
  const std::uint32_t alpha = src >> 24;
  if (alpha == 0) return dst;
  if (alpha == 255) return (src & 0xFFFFFFu) | (dst & 0xFF000000u);
  std::uint32_t out = dst & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const std::uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
    out |= std::min<std::uint32_t>(255, s + (d * (255 - alpha) + 127) / 255) << shift;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> PointerOverlay::start(Display* dpy, Window root, int fixes_event_base,
                                                       const Rect& area, std::function<void()> image_ready) {
  dpy_ = dpy;
  root_ = root;
  fixes_event_ = fixes_event_base + XFixesCursorNotify;
  XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
  int event = 0, error = 0, major = 2, minor = 0;
  if (XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error) &&
      XIQueryVersion(dpy, &major, &minor) == Success) {
    // A press too, as a reason to look: a pointer warped without raw
    // motion, then clicked (xdotool mousemove, then click), shows at once.
    unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, root, &mask, 1);
  } else {
    xi_opcode_ = -1;
  }
  // With its hot spot anywhere on the frame, no pixel of the pointer farther
  // from it than the frame's size can show.
  return images_.start(DisplayString(dpy), area.w - 1, area.h - 1, std::move(image_ready));
}

bool PointerOverlay::note_event(const XEvent& event) {
  if (!dpy_) return false;
  if (event.type == fixes_event_) {
    // Nothing to draw until the new image has come.
    images_.refresh();
    return false;
  }
  return event.type == GenericEvent && event.xcookie.extension == xi_opcode_ &&
         (event.xcookie.evtype == XI_RawMotion || event.xcookie.evtype == XI_RawButtonPress);
}

bool PointerOverlay::take_image() {
  auto image = images_.take();
  if (!image) return false;
  shape_ = std::move(image);
  ++image_;
  return true;
}

bool PointerOverlay::refresh(const Rect& area, const Rect& shown, std::uint64_t shown_image) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  const bool on_screen = XQueryPointer(dpy_, root_, &root, &child, &x, &y, &wx, &wy, &mask) != 0;
  place_ = {};
  if (on_screen && shape_ && shape_->width > 0) {
    origin_x_ = x - shape_->xhot - area.x;
    origin_y_ = y - shape_->yhot - area.y;
    place_ = intersect(Rect{origin_x_, origin_y_, shape_->width, shape_->height}, Rect{0, 0, area.w, area.h});
  }
  return !(place_ == shown) || (place_.w > 0 && image_ != shown_image);
}

void PointerOverlay::draw(ShmFrame& frame) const {
  frame.pointer = place_;
  frame.pointer_image = image_;
  if (place_.w <= 0) return;
  const Rect& r = place_;
  std::uint32_t* beneath =
      frame.beneath.resize(static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h));
  if (!beneath) {
    frame.pointer = {};
    return;
  }
  const std::size_t stride = frame.shm.stride();
  const auto width = static_cast<std::size_t>(shape_->width);
  for (int y = 0; y < r.h; ++y) {
    auto* row =
        reinterpret_cast<std::uint32_t*>(frame.shm.bytes() + static_cast<std::size_t>(r.y + y) * stride) +
        r.x;
    std::memcpy(beneath + static_cast<std::size_t>(y) * static_cast<std::size_t>(r.w), row,
                static_cast<std::size_t>(r.w) * 4);
    const std::uint32_t* src =
        shape_->pixels.data() + static_cast<std::size_t>(r.y + y - origin_y_) * width + (r.x - origin_x_);
    for (int x = 0; x < r.w; ++x) row[x] = over(src[x], row[x]);
  }
}

}  // namespace virelant::platform::screen_capture::x11_capture
