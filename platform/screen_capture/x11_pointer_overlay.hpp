#pragma once
// The X pointer as the X11 capture's frames show it: its image, its place,
// and drawing it over a frame.
#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "platform/screen_capture/x11_capture_rect.hpp"
#include "platform/screen_capture/x11_shm_frames.hpp"

namespace virelant::platform::screen_capture::x11_capture {

// XFixes gives the pointer's image (ARGB, premultiplied, with its hot spot)
// and says when the shape changes; XInput 2 raw motion says when it moves,
// so a resting pointer costs no wake-up and no request. Where it is, is
// asked (XQueryPointer) once per grab and once per such event. A warp
// (XWarpPointer, as xdotool does) raises no raw motion: while the pointer
// is watched, the capture thread also looks for it now and then.
class PointerOverlay {
 public:
  // Starts watching on `dpy`, whose events the capture thread reads.
  void start(Display* dpy, Window root, int fixes_event_base);

  // True when `event` says the pointer may have moved or changed its shape:
  // worth a look, no change of the screen.
  bool note_event(const XEvent& event);

  // Looks where the pointer is now (and at its image, when the shape
  // changed): its rectangle in `area`, a part of the root window, in frame
  // coordinates and clipped to the frame. True when the pointer drawn into
  // the newest frame (`shown`, of image `shown_image`) no longer matches.
  bool refresh(const Rect& area, const Rect& shown, std::uint64_t shown_image);

  // Where the last refresh placed the pointer.
  const Rect& place() const { return place_; }

  // Draws the pointer over the screen in `frame` where the last refresh
  // placed it, keeping the pixels beneath.
  void draw(ShmFrame& frame) const;

 private:
  Display* dpy_ = nullptr;
  Window root_ = 0;
  int fixes_event_ = -1;
  int xi_opcode_ = -1;
  bool image_stale_ = true;
  std::vector<std::uint32_t> pixels_;
  int width_ = 0, height_ = 0, xhot_ = 0, yhot_ = 0;
  // Counts the images fetched: which one a frame shows.
  std::uint64_t image_ = 0;
  Rect place_;
  int origin_x_ = 0, origin_y_ = 0;
};

}  // namespace virelant::platform::screen_capture::x11_capture
