#pragma once
// The X pointer as the X11 capture's frames show it: its image, its place,
// and drawing it over a frame.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/screen_capture/x11_capture_rect.hpp"
#include "platform/screen_capture/x11_cursor_images.hpp"
#include "platform/screen_capture/x11_shm_frames.hpp"

namespace virelant::platform::screen_capture::x11_capture {

// XFixes gives the pointer's image (ARGB, premultiplied, with its hot spot;
// fetched apart by CursorImages) and says when the shape changes; XInput 2
// raw motion says when it moves, so a resting pointer costs no wake-up and
// no request. Where it is, is asked (XQueryPointer) once per grab and once
// per such event. A warp (XWarpPointer, as xdotool does) raises no raw
// motion: while the pointer is watched, the capture thread also looks for
// it now and then.
class PointerOverlay {
 public:
  // Starts watching on `dpy`, whose events the capture thread reads, for
  // frames of `area`, a part of the root window. `image_ready` is called
  // from another thread when a new image of the pointer has come.
  std::expected<void, std::string> start(Display* dpy, Window root, int fixes_event_base, const Rect& area,
                                         std::function<void()> image_ready);
  void stop() { images_.stop(); }
  // Waits at most `timeout` for the first image, so that the first frame shows it.
  void wait_first_image(std::chrono::milliseconds timeout) { images_.wait_first(timeout); }
  // Takes a newly fetched image of the pointer; true when there was one.
  bool take_image();

  // True when `event` says the pointer may have moved: worth a look, no
  // change of the screen. A new shape is fetched first; take_image says
  // when it has come.
  bool note_event(const XEvent& event);

  // Looks where the pointer is now: its rectangle in `area`, in frame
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
  CursorImages images_;
  std::shared_ptr<const CursorImage> shape_;
  // Counts the images taken: which one a frame shows.
  std::uint64_t image_ = 0;
  Rect place_;
  int origin_x_ = 0, origin_y_ = 0;
};

}  // namespace virelant::platform::screen_capture::x11_capture
