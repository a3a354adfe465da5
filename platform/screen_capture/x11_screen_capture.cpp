#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/displays/x11_monitors.hpp"
#include "platform/screen_capture/screen_capture_service.hpp"
#include "platform/x11/x11_display.hpp"

namespace virelant::platform::screen_capture {

namespace {

using Clock = std::chrono::steady_clock;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

Rect bounding_box(const std::vector<Rect>& rects) {
  Rect box = rects.front();
  for (const Rect& r : rects) {
    const int x1 = std::max(box.x + box.w, r.x + r.w), y1 = std::max(box.y + box.h, r.y + r.h);
    box.x = std::min(box.x, r.x);
    box.y = std::min(box.y, r.y);
    box.w = x1 - box.x;
    box.h = y1 - box.y;
  }
  return box;
}

Rect intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// A shared-memory segment attached to the X server, with an image over it.
struct ShmImage {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;

  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { unmap(); }

  void release(Display* display) {
    if (attached) XShmDetach(display, &info);
    attached = false;
    unmap();
  }
  // Our side only: needs no X connection, so any thread may do it once the
  // server has let go of the segment.
  void unmap() {
    if (image) {
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    info = {};
  }
  std::uint8_t* bytes() const { return reinterpret_cast<std::uint8_t*>(image->data); }
  std::size_t stride() const { return static_cast<std::size_t>(image->bytes_per_line); }
};

// One frame's image, grabbed into by the X server. `sequence` names the
// frame whose content it holds (0: none known). The pointer is drawn over
// the screen last; `beneath` keeps the screen's own pixels of `pointer`, so
// that the frame can serve again as the screen it was taken from.
struct ShmFrame {
  ShmImage shm;
  std::uint64_t sequence = 0;
  Rect pointer;
  std::uint64_t pointer_image = 0;
  std::vector<std::uint32_t> beneath;
};

// Writes `pixels` (rows of r.w, back to back) into r of `frame`.
void put_pixels(ShmFrame& frame, const Rect& r, const std::uint32_t* pixels) {
  const std::size_t stride = frame.shm.stride();
  for (int y = 0; y < r.h; ++y) {
    std::memcpy(frame.shm.bytes() + static_cast<std::size_t>(r.y + y) * stride + static_cast<std::size_t>(r.x) * 4,
                pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(r.w),
                static_cast<std::size_t>(r.w) * 4);
  }
}

// Takes the pointer out of a frame: its screen pixels go back.
void remove_pointer(ShmFrame& frame) {
  if (frame.pointer.w > 0) put_pixels(frame, frame.pointer, frame.beneath.data());
  frame.pointer = {};
}

// The X pointer as the frames show it. XFixes gives its image (ARGB,
// premultiplied, with its hot spot) and says when the shape changes; XInput
// 2 raw motion says when it moves, so a resting pointer costs no wake-up and
// no request. Where it is, is asked (XQueryPointer) once per grab. A warp
// (XWarpPointer, as xdotool does) raises no raw motion: while the pointer is
// watched, the capture thread asks where it is once per frame interval.
class PointerOverlay {
 public:
  // Starts watching on `dpy`, whose events the capture thread reads.
  void start(Display* dpy, Window root, int fixes_event_base) {
    dpy_ = dpy;
    root_ = root;
    fixes_event_ = fixes_event_base + XFixesCursorNotify;
    XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
    int event = 0, error = 0, major = 2, minor = 0;
    if (XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error) &&
        XIQueryVersion(dpy, &major, &minor) == Success) {
      // A press too: a pointer warped without raw motion, then clicked
      // (xdotool mousemove, then click), shows at once.
      unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
      XISetMask(bits, XI_RawMotion);
      XISetMask(bits, XI_RawButtonPress);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(dpy, root, &mask, 1);
    } else {
      xi_opcode_ = -1;
    }
    image_stale_ = true;
  }

  // True when `event` says the pointer moved or changed its shape.
  bool note_event(const XEvent& event) {
    if (!dpy_) return false;
    if (event.type == fixes_event_) {
      image_stale_ = true;
      return true;
    }
    return event.type == GenericEvent && event.xcookie.extension == xi_opcode_ &&
           (event.xcookie.evtype == XI_RawMotion || event.xcookie.evtype == XI_RawButtonPress);
  }

  // Looks where the pointer is now (and at its image, when the shape
  // changed): its rectangle in `area`, a part of the root window, in frame
  // coordinates and clipped to the frame. True when the pointer drawn into
  // the newest frame (`shown`, of image `shown_image`) no longer matches.
  bool refresh(const Rect& area, const Rect& shown, std::uint64_t shown_image) {
    int x = 0, y = 0;
    bool placed = false, on_screen = true;
    if (image_stale_) {
      image_stale_ = false;
      // Refused (BadAccess) where the X server has the SECURITY extension
      // and the client that made the cursor is gone, as after xsetroot: the
      // pointer then keeps the image it had.
      x11::ErrorTrap trap(dpy_);
      if (XFixesCursorImage* image = XFixesGetCursorImage(dpy_)) {
        width_ = image->width;
        height_ = image->height;
        xhot_ = image->xhot;
        yhot_ = image->yhot;
        pixels_.resize(static_cast<std::size_t>(width_) * height_);
        // 32-bit values in longs: the upper half is not part of them.
        for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<std::uint32_t>(image->pixels[i]);
        x = image->x;
        y = image->y;
        placed = true;
        ++image_;
        XFree(image);
      }
    }
    if (!placed) {
      Window root = 0, child = 0;
      int wx = 0, wy = 0;
      unsigned mask = 0;
      on_screen = XQueryPointer(dpy_, root_, &root, &child, &x, &y, &wx, &wy, &mask) != 0;
    }
    place_ = {};
    if (on_screen && width_ > 0) {
      place_ = intersect(Rect{x - xhot_ - area.x, y - yhot_ - area.y, width_, height_}, Rect{0, 0, area.w, area.h});
      origin_x_ = x - xhot_ - area.x;
      origin_y_ = y - yhot_ - area.y;
    }
    seen_x_ = x;
    seen_y_ = y;
    seen_on_screen_ = on_screen;
    return !(place_ == shown) || (place_.w > 0 && image_ != shown_image);
  }

  // One round trip: true when the pointer is no longer where the last
  // refresh saw it.
  bool moved() {
    if (!dpy_) return false;
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const bool on_screen = XQueryPointer(dpy_, root_, &root, &child, &x, &y, &wx, &wy, &mask) != 0;
    return on_screen != seen_on_screen_ || (on_screen && (x != seen_x_ || y != seen_y_));
  }

  // Where the last refresh placed the pointer.
  const Rect& place() const { return place_; }

  // Draws the pointer over the screen in `frame` where the last refresh
  // placed it, keeping the pixels beneath.
  void draw(ShmFrame& frame) const {
    frame.pointer = place_;
    frame.pointer_image = image_;
    if (place_.w <= 0) return;
    const Rect& r = place_;
    frame.beneath.resize(static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h));
    const std::size_t stride = frame.shm.stride();
    for (int y = 0; y < r.h; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(frame.shm.bytes() + static_cast<std::size_t>(r.y + y) * stride) + r.x;
      std::memcpy(frame.beneath.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(r.w), row,
                  static_cast<std::size_t>(r.w) * 4);
      const std::uint32_t* src = pixels_.data() + static_cast<std::size_t>(r.y + y - origin_y_) * width_ +
                                 (r.x - origin_x_);
      for (int x = 0; x < r.w; ++x) row[x] = over(src[x], row[x]);
    }
  }

 private:
  // A premultiplied pixel over a screen pixel; the screen's fourth byte stays.
  static std::uint32_t over(std::uint32_t src, std::uint32_t dst) {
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
  // Where the last refresh found the pointer, in root coordinates.
  int seen_x_ = 0, seen_y_ = 0;
  bool seen_on_screen_ = false;
};

// Frames nobody holds any more, ready to be written again. A frame comes
// back here when its last holder lets go, from whatever thread that is.
struct ShmFramePool {
  std::mutex mutex;
  std::condition_variable released;
  std::vector<std::unique_ptr<ShmFrame>> idle;
  // Frames mapped, idle or held.
  std::size_t frames = 0;
};

// A delivered frame. The stream writes into a frame only once every holder
// has let go, so holding it is as good as a copy.
class ShmPixelBuffer final : public PixelBuffer {
 public:
  ShmPixelBuffer(std::shared_ptr<const ShmFrame> frame, std::size_t width, std::size_t height)
      : frame_(std::move(frame)), width_(width), height_(height) {}
  bool retainable() const override { return true; }
  PixelFormat pixel_format() const override { return PixelFormat::Bgra; }
  bool lock_read_only() override { return true; }
  void unlock() override {}
  std::size_t width() const override { return width_; }
  std::size_t height() const override { return height_; }
  std::size_t bytes_per_row() const override { return frame_->shm.stride(); }
  const std::uint8_t* base_address() const override { return frame_->shm.bytes(); }
  std::size_t data_size() const override { return frame_->shm.stride() * height_; }

 private:
  std::shared_ptr<const ShmFrame> frame_;
  std::size_t width_, height_;
};

// While windows are excluded, frames are composed from the windows' own
// contents: every top-level window is redirected (automatically, so the
// local screen looks the same) and the viewable ones that are not excluded
// are drawn over the desktop background into an off-screen picture. An
// excluded window thus hides nothing from the capture while it covers the
// local screen. Each window's own damage says what to compose again; a
// change of the window stack composes everything.
class WindowComposer {
 public:
  static bool available(Display* dpy) {
    int event = 0, error = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(dpy, &event, &error)) return false;
    XCompositeQueryVersion(dpy, &major, &minor);
    if (major == 0 && minor < 2) return false;
    return XRenderQueryExtension(dpy, &event, &error) != 0;
  }

  bool start(Display* dpy, Window root, Visual* visual, int depth, const Rect& area) {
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

  void stop() {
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

  bool active() const { return dpy_ != nullptr; }
  Pixmap pixmap() const { return target_pixmap_; }

  // Routes one X event; true when it calls for a new frame.
  bool note_event(const XEvent& event, int damage_event) {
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

  // Brings the window list up to date when the stack changed, composes what
  // needs it, and gives the frame areas composed (none: nothing changed).
  std::vector<Rect> compose(const std::set<std::uint32_t>& excluded, bool everything) {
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

 private:
  struct Tracked {
    Window window = 0;
    Rect inside;  // interior in frame coordinates
    XRenderPictFormat* format = nullptr;
    Damage damage = 0;
  };

  void forget_windows() {
    for (const auto& w : stack_) {
      if (w.damage) XDamageDestroy(dpy_, w.damage);
    }
    stack_.clear();
  }

  void refresh_windows() {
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
    if (XGetWindowProperty(dpy_, root_, background_atom_, 0, 1, False, XA_PIXMAP, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == XA_PIXMAP && format == 32 && items == 1) {
      wallpaper_ = *reinterpret_cast<Pixmap*>(data);
    }
    if (data) XFree(data);
  }

  std::vector<Rect> fetch_damage() {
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

  void compose_area(const Rect& clip) {
    XRenderColor black{0, 0, 0, 0xffff};
    XRenderFillRectangle(dpy_, PictOpSrc, target_, &black, clip.x, clip.y, static_cast<unsigned>(clip.w),
                         static_cast<unsigned>(clip.h));
    // The desktop's wallpaper, when the desktop publishes one.
    if (wallpaper_) {
      XWindowAttributes root_attrs{};
      XGetWindowAttributes(dpy_, root_, &root_attrs);
      if (XRenderPictFormat* pf = XRenderFindVisualFormat(dpy_, root_attrs.visual)) {
        const Picture source = XRenderCreatePicture(dpy_, wallpaper_, pf, 0, nullptr);
        XRenderComposite(dpy_, PictOpSrc, source, None, target_, area_.x + clip.x, area_.y + clip.y, 0, 0, clip.x,
                         clip.y, static_cast<unsigned>(clip.w), static_cast<unsigned>(clip.h));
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

// Above this share of the frame, one full grab is cheaper than many small ones.
constexpr double kFullGrabShare = 0.4;
constexpr int kMaxGrabRects = 32;
// Frames mapped in the usual course: the newest one and the one being
// written. Each one is a whole screen, so past these the capture waits up to
// one frame interval for a holder to let one go before it maps another, and
// it unmaps the extra ones again once they are released.
constexpr std::size_t kFrames = 2;
// How many frames back the damage is remembered: a reused frame older than
// that is brought up to date with one whole copy.
constexpr std::size_t kDamageHistory = 8;

class X11ScreenStream final : public ScreenStream {
 public:
  X11ScreenStream(const ContentFilter& filter, const StreamConfiguration& config, StreamErrorHandler on_error)
      : filter_(filter), config_(config), on_error_(std::move(on_error)) {}
  ~X11ScreenStream() override {
    (void)stop_capture();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  bool add_stream_output(SampleHandler handler) override {
    if (thread_.joinable()) return false;
    output_ = std::move(handler);
    return true;
  }

  std::expected<void, std::string> start_capture() override {
    if (thread_.joinable()) return {};
    auto ready = open_capture();
    if (!ready) {
      release();
      return ready;
    }
    stop_.store(false);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  std::expected<void, std::string> stop_capture() override {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
    }
    cv_.notify_all();
    if (pool_) {
      { std::lock_guard lock(pool_->mutex); }
      pool_->released.notify_all();
    }
    wake();
    if (thread_.joinable()) thread_.join();
    release();
    return {};
  }

  std::expected<void, std::string> update_content_filter(const ContentFilter& filter) override {
    std::lock_guard lock(mutex_);
    if (filter.display_id != filter_.display_id) {
      return std::unexpected(std::string("the X11 stream cannot change its display; create a new stream"));
    }
    pending_filter_ = filter;
    wake();
    return {};
  }

  void set_pointer_watch(bool watching) override {
    if (pointer_watch_.exchange(watching) != watching) wake();
  }

 private:
  std::expected<void, std::string> open_capture() {
    auto opened = x11::X11Display::open();
    if (!opened) return std::unexpected(opened.error());
    display_ = std::move(*opened);
    Display* dpy = display_.get();
    int ignore = 0;
    if (!XShmQueryExtension(dpy))
      return std::unexpected(std::string("the X server has no MIT-SHM extension"));
    if (!XDamageQueryExtension(dpy, &damage_event_base_, &ignore)) {
      return std::unexpected(std::string("the X server has no DAMAGE extension"));
    }
    int fixes_event = 0, fixes_error = 0;
    if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) {
      return std::unexpected(std::string("the X server has no XFIXES extension"));
    }
    int major = 2, minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
    int dmajor = 1, dminor = 1;
    XDamageQueryVersion(dpy, &dmajor, &dminor);

    root_ = DefaultRootWindow(dpy);
    const int screen = DefaultScreen(dpy);
    const Rect root_rect{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
    const auto monitors = displays::query_x11_monitors(dpy);
    const auto it = std::find_if(monitors.begin(), monitors.end(),
                                 [&](const displays::X11Monitor& m) { return m.id == filter_.display_id; });
    if (it == monitors.end())
      return std::unexpected(fmt::format("display {} is not available", filter_.display_id));
    area_ =
        intersect(Rect{it->x, it->y, static_cast<int>(it->width), static_cast<int>(it->height)}, root_rect);
    if (area_.w <= 0 || area_.h <= 0)
      return std::unexpected(std::string("display lies outside the X screen"));

    Visual* visual = DefaultVisual(dpy, screen);
    const int depth = DefaultDepth(dpy, screen);
    visual_ = visual;
    depth_ = depth;
    if (auto r = make_shm(scratch_, visual, depth, area_.w, area_.h); !r) return r;
    if (scratch_.image->bits_per_pixel != 32 || scratch_.image->byte_order != LSBFirst ||
        scratch_.image->red_mask != 0xff0000 || scratch_.image->green_mask != 0xff00 ||
        scratch_.image->blue_mask != 0xff) {
      return std::unexpected(
          std::string("the X visual is not 32-bit BGRX; capture needs a 24 or 32 bit TrueColor screen"));
    }
    pool_ = std::make_shared<ShmFramePool>();

    x11::ErrorTrap trap(dpy);
    damage_ = XDamageCreate(dpy, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(dpy, nullptr, 0);
    if (trap.sync_failed()) return std::unexpected(std::string("could not watch the screen for damage"));
    composing_available_ = WindowComposer::available(dpy);
    if (config_.shows_cursor) pointer_.start(dpy, root_, fixes_event);
    if (trap.sync_failed()) return std::unexpected(std::string("could not watch the pointer"));
    return {};
  }

  std::expected<void, std::string> make_shm(ShmImage& shm, Visual* visual, int depth, int width, int height) {
    Display* dpy = display_.get();
    shm.image = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm.info,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!shm.image) return std::unexpected(std::string("could not create a shared-memory image"));
    const std::size_t bytes =
        static_cast<std::size_t>(shm.image->bytes_per_line) * static_cast<std::size_t>(height);
    shm.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm.info.shmid < 0)
      return std::unexpected(std::string("could not allocate shared memory: ") + std::strerror(errno));
    shm.info.shmaddr = static_cast<char*>(shmat(shm.info.shmid, nullptr, 0));
    if (shm.info.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm.info.shmid, IPC_RMID, nullptr);
      shm.info.shmaddr = nullptr;
      return std::unexpected(std::string("could not map shared memory: ") + std::strerror(errno));
    }
    shm.image->data = shm.info.shmaddr;
    shm.info.readOnly = False;
    x11::ErrorTrap trap(dpy);
    XShmAttach(dpy, &shm.info);
    const bool failed = trap.sync_failed();
    // Marked for removal at once: it goes away with the last detach, even
    // if this process dies.
    shmctl(shm.info.shmid, IPC_RMID, nullptr);
    if (failed)
      return std::unexpected(std::string("the X server cannot attach shared memory (remote display?)"));
    shm.attached = true;
    return {};
  }

  void release() {
    if (!display_) return;
    Display* dpy = display_.get();
    // Frames still held elsewhere stay mapped until their holders let go;
    // the server lets go of every segment here.
    latest_.reset();
    std::vector<std::unique_ptr<ShmFrame>> idle;
    if (pool_) {
      std::lock_guard lock(pool_->mutex);
      idle.swap(pool_->idle);
    }
    if (!display_.connection_lost()) {
      x11::ErrorTrap trap(dpy);
      composer_.stop();
      if (damage_) XDamageDestroy(dpy, damage_);
      if (region_) XFixesDestroyRegion(dpy, region_);
      for (XShmSegmentInfo& info : attached_) XShmDetach(dpy, &info);
      scratch_.release(dpy);
      XSync(dpy, False);
    } else {
      scratch_.attached = false;
      scratch_.release(dpy);
    }
    attached_.clear();
    idle.clear();
    pool_.reset();
    recent_.clear();
    damage_ = 0;
    region_ = 0;
    display_ = x11::X11Display();
  }

  // A frame to write the next sample into: a released one, the newest
  // first (least to bring up to date), or a new one. Null when shared
  // memory runs out or the stream stops while it waits.
  std::shared_ptr<ShmFrame> acquire(Clock::time_point give_up) {
    std::unique_ptr<ShmFrame> frame;
    std::vector<std::unique_ptr<ShmFrame>> surplus;
    {
      std::unique_lock lock(pool_->mutex);
      auto& idle = pool_->idle;
      pool_->released.wait_until(lock, give_up,
                                 [&] { return stop_.load() || !idle.empty() || pool_->frames < kFrames; });
      if (stop_.load()) return nullptr;
      std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
      if (!idle.empty()) {
        frame = std::move(idle.back());
        idle.pop_back();
      }
      while (!idle.empty() && pool_->frames > kFrames) {
        surplus.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
        --pool_->frames;
      }
      if (!frame) ++pool_->frames;
    }
    for (auto& extra : surplus) forget_segment(extra->shm);
    if (!frame) {
      frame = std::make_unique<ShmFrame>();
      if (!make_shm(frame->shm, visual_, depth_, area_.w, area_.h)) {
        std::lock_guard lock(pool_->mutex);
        --pool_->frames;
        return nullptr;
      }
      attached_.push_back(frame->shm.info);
    }
    std::weak_ptr<ShmFramePool> pool = pool_;
    return std::shared_ptr<ShmFrame>(frame.release(), [pool](ShmFrame* released) {
      std::unique_ptr<ShmFrame> owned(released);
      if (auto alive = pool.lock()) {
        {
          std::lock_guard lock(alive->mutex);
          alive->idle.push_back(std::move(owned));
        }
        alive->released.notify_all();
      }
    });
  }

  // Detaches a frame's segment from the server before it is unmapped.
  void forget_segment(ShmImage& shm) {
    XShmDetach(display_.get(), &shm.info);
    std::erase_if(attached_, [&](const XShmSegmentInfo& info) { return info.shmseg == shm.info.shmseg; });
    shm.attached = false;
  }

  // The frames that changed after frame `had`; none when unknown.
  std::optional<std::vector<Rect>> changed_since(std::uint64_t had) const {
    if (had == 0 || had > sequence_ || sequence_ - had > recent_.size()) return std::nullopt;
    std::vector<Rect> out;
    for (std::size_t i = recent_.size() - (sequence_ - had); i < recent_.size(); ++i) {
      if (!recent_[i]) return std::nullopt;
      out.insert(out.end(), recent_[i]->begin(), recent_[i]->end());
    }
    return out;
  }

  // Brings a reused frame to the newest delivered content by copying what
  // changed since the content it holds, before the new damage is grabbed.
  // The pointer in both frames is taken out of the picture: the reused frame
  // first drops its own, and what is copied from the newest frame gets the
  // screen beneath the newest one's. The frame then holds the screen alone.
  void catch_up(ShmFrame& frame) {
    const std::uint64_t had = std::exchange(frame.sequence, 0);
    remove_pointer(frame);
    if (!latest_ || had == sequence_) return;
    const std::size_t stride = frame.shm.stride();
    const std::uint8_t* src = latest_->shm.bytes();
    std::uint8_t* dst = frame.shm.bytes();
    const auto changed = changed_since(had);
    if (!changed) {
      std::memcpy(dst, src, stride * static_cast<std::size_t>(area_.h));
    } else {
      for (const Rect& r : *changed) {
        for (int y = r.y; y < r.y + r.h; ++y) {
          const std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(r.x) * 4;
          std::memcpy(dst + at, src + at, static_cast<std::size_t>(r.w) * 4);
        }
      }
    }
    if (latest_->pointer.w > 0) put_pixels(frame, latest_->pointer, latest_->beneath.data());
  }

  // A frame about to be grabbed into whole: nothing of it stays.
  static void start_whole(ShmFrame& frame) {
    frame.sequence = 0;
    frame.pointer = {};
  }

  bool grab_rect(ShmFrame& frame, const Rect& r) {
    return grab_rect(frame, root_, r, area_.x + r.x, area_.y + r.y);
  }

  // `r` of the frame, read from `source` at (src_x, src_y). Rows as wide as
  // the frame go straight into it; other parts pass through the scratch
  // image, as the server writes an image's rows back to back.
  bool grab_rect(ShmFrame& frame, Drawable source, const Rect& r, int src_x, int src_y) {
    const std::size_t stride = frame.shm.stride();
    const bool rows = r.x == 0 && r.w == area_.w && stride == static_cast<std::size_t>(r.w) * 4;
    ShmImage& target = rows ? frame.shm : scratch_;
    char* at = rows ? frame.shm.image->data + static_cast<std::size_t>(r.y) * stride : scratch_.info.shmaddr;
    XImage* sub = XShmCreateImage(display_.get(), visual_, static_cast<unsigned>(depth_), ZPixmap, at,
                                  &target.info, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
    if (!sub) return false;
    const bool ok = XShmGetImage(display_.get(), source, sub, src_x, src_y, AllPlanes) != 0;
    if (ok && !rows) {
      const std::size_t row = static_cast<std::size_t>(r.w) * 4;
      const auto src_stride = static_cast<std::size_t>(sub->bytes_per_line);
      std::uint8_t* dst = frame.shm.bytes() + static_cast<std::size_t>(r.y) * stride + static_cast<std::size_t>(r.x) * 4;
      const auto* src = reinterpret_cast<const std::uint8_t*>(sub->data);
      for (int y = 0; y < r.h; ++y) std::memcpy(dst + y * stride, src + y * src_stride, row);
    }
    sub->data = nullptr;
    XDestroyImage(sub);
    return ok;
  }

  // Damage since the last call, in frame coordinates.
  std::vector<Rect> fetch_damage() {
    Display* dpy = display_.get();
    XDamageSubtract(dpy, damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, region_, &count);
    std::vector<Rect> out;
    const Rect bounds{0, 0, area_.w, area_.h};
    for (int i = 0; rects && i < count; ++i) {
      const Rect r = intersect(
          Rect{rects[i].x - area_.x, rects[i].y - area_.y, rects[i].width, rects[i].height}, bounds);
      if (r.w > 0) out.push_back(r);
    }
    if (rects) XFree(rects);
    return out;
  }

  // Frame areas of the excluded windows that are on screen.
  std::vector<Rect> excluded_areas(const std::vector<std::uint32_t>& ids) {
    std::vector<Rect> out;
    Display* dpy = display_.get();
    const Rect bounds{0, 0, area_.w, area_.h};
    for (const std::uint32_t id : ids) {
      x11::ErrorTrap trap(dpy);
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(dpy, id, &attrs) || attrs.map_state != IsViewable) continue;
      int rx = 0, ry = 0;
      Window child = 0;
      if (!XTranslateCoordinates(dpy, id, root_, 0, 0, &rx, &ry, &child)) continue;
      const Rect r =
          intersect(Rect{rx - attrs.border_width - area_.x, ry - attrs.border_width - area_.y,
                         attrs.width + 2 * attrs.border_width, attrs.height + 2 * attrs.border_width},
                    bounds);
      if (r.w > 0) out.push_back(r);
    }
    return out;
  }

  void black_out(ShmFrame& frame, const Rect& r) {
    const std::size_t stride = frame.shm.stride();
    for (int y = r.y; y < r.y + r.h; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(frame.shm.bytes() + static_cast<std::size_t>(y) * stride) + r.x;
      std::fill(row, row + r.w, 0xFF000000u);
    }
  }

  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
  }

  void fail(const std::string& error) {
    if (on_error_) on_error_(error);
  }

  void run() {
    Display* dpy = display_.get();
    const auto timescale = std::max<std::int64_t>(config_.minimum_frame_interval_timescale, 1);
    const auto interval =
        std::max(std::chrono::nanoseconds(config_.minimum_frame_interval_value * 1'000'000'000 / timescale),
                 std::chrono::nanoseconds(1'000'000));
    std::vector<std::uint32_t> excluded = filter_.excluded_window_ids;
    std::vector<Rect> masks;
    bool first = true;
    // Event-driven: a change is grabbed as soon as it is reported, but never
    // sooner than one minimum frame interval after the previous grab. Under
    // continuous change the grabs come a fiftieth of an interval later than
    // that: Viewer streams space their sends by the same interval counted
    // from their own last send, so a capture a hair slower than they are
    // finds them ready and its frame goes out at once. At the same pace the
    // two clocks drift through each other's phase, and a frame waits up to a
    // whole interval for its send.
    const auto spacing = interval + interval / 50;
    auto last_grab = Clock::time_point{};
    const std::int64_t frame_area = static_cast<std::int64_t>(area_.w) * area_.h;
    // While the pointer is watched, where it is is asked once per interval;
    // unwatched, a still screen and a resting pointer cost no wake-up.
    auto next_look = Clock::time_point{};
    for (;;) {
      bool damaged = first;
      for (;;) {
        if (stop_.load()) return;
        const bool watching = config_.shows_cursor && pointer_watch_.load();
        if (watching && Clock::now() >= next_look) {
          next_look = Clock::now() + interval;
          // Before the queue is read: events that came with the reply wait there.
          damaged = pointer_.moved() || damaged;
        }
        while (XPending(dpy) > 0) {
          XEvent event;
          XNextEvent(dpy, &event);
          if (pointer_.note_event(event)) {
            damaged = true;
          } else if (composer_.active()) {
            damaged = composer_.note_event(event, damage_event_base_) || damaged;
          } else if (event.type == damage_event_base_ + XDamageNotify) {
            damaged = true;
          }
        }
        if (display_.connection_lost())
          return fail("X11 capture failed: the connection to the X display was lost");
        bool filter_waiting = false;
        {
          std::lock_guard lock(mutex_);
          filter_waiting = pending_filter_.has_value();
        }
        if (damaged || filter_waiting) break;
        // XPending has read the socket dry: sleep until the server writes
        // again or somebody wakes us; a still screen costs no wake-ups. Only
        // without a wake descriptor must the stop flag be looked at now and then.
        int timeout = wake_fd_ >= 0 ? -1 : 1000;
        if (watching) {
          const auto until = std::max<std::int64_t>(
              std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now()).count(), 0);
          timeout = static_cast<int>(timeout < 0 ? until : std::min<std::int64_t>(until, timeout));
        }
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
          std::uint64_t count = 0;
          (void)::read(wake_fd_, &count, sizeof count);
        }
      }
      {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, last_grab + spacing, [&] { return stop_.load(); });
        if (stop_.load()) return;
      }
      last_grab = Clock::now();

      bool full = first;
      {
        std::lock_guard lock(mutex_);
        if (pending_filter_) {
          excluded = pending_filter_->excluded_window_ids;
          pending_filter_.reset();
          full = true;
        }
      }
      const bool composing = !excluded.empty() && composing_available_;
      if (composing != composer_.active()) {
        if (composing) {
          if (!composer_.start(dpy, root_, visual_, depth_, area_)) composing_available_ = false;
        } else {
          composer_.stop();
        }
        full = true;
      }
      // The pointer's old and new places are damage too; its pixels are
      // never grabbed, only drawn.
      std::vector<Rect> pointer_rects;
      if (config_.shows_cursor) {
        const Rect shown = latest_ ? latest_->pointer : Rect{};
        if (pointer_.refresh(area_, shown, latest_ ? latest_->pointer_image : 0)) {
          if (shown.w > 0) pointer_rects.push_back(shown);
          if (pointer_.place().w > 0 && !(pointer_.place() == shown)) pointer_rects.push_back(pointer_.place());
        }
      }
      const auto finish = [&](std::shared_ptr<ShmFrame> frame, std::vector<Rect> rects, bool whole) {
        if (config_.shows_cursor) pointer_.draw(*frame);
        if (!whole) rects.insert(rects.end(), pointer_rects.begin(), pointer_rects.end());
        deliver(std::move(frame), rects, whole);
        first = false;
      };
      if (composer_.active()) {
        XDamageSubtract(dpy, damage_, None, None);
        const std::set<std::uint32_t> hidden(excluded.begin(), excluded.end());
        std::vector<Rect> changed = composer_.compose(hidden, full);
        if (changed.empty() && pointer_rects.empty()) continue;
        if (changed.size() > static_cast<std::size_t>(kMaxGrabRects)) changed.assign(1, bounding_box(changed));
        const bool whole = changed.size() == 1 && changed[0] == Rect{0, 0, area_.w, area_.h};
        auto frame = acquire(last_grab + interval);
        if (!frame) {
          if (stop_.load()) return;
          return fail("X11 capture failed: out of shared memory for frames");
        }
        if (whole) {
          start_whole(*frame);
        } else {
          catch_up(*frame);
        }
        bool grabbed = true;
        for (const Rect& r : changed) grabbed = grabbed && grab_rect(*frame, composer_.pixmap(), r, r.x, r.y);
        if (!grabbed) {
          if (display_.connection_lost())
            return fail("X11 capture failed: the connection to the X display was lost");
          return fail("X11 capture failed: the composed screen could not be read");
        }
        masks.clear();
        finish(std::move(frame), std::move(changed), whole);
        continue;
      }
      if (!damaged && !full && pointer_rects.empty()) continue;

      std::vector<Rect> rects;
      if (full) {
        XDamageSubtract(dpy, damage_, None, None);
      } else {
        rects = fetch_damage();
        if (rects.empty() && pointer_rects.empty()) continue;
      }
      std::vector<Rect> new_masks = excluded.empty() ? std::vector<Rect>{} : excluded_areas(excluded);
      if (new_masks != masks) full = true;
      masks = std::move(new_masks);

      if (!full) {
        std::int64_t area = 0;
        for (const Rect& r : rects) area += static_cast<std::int64_t>(r.w) * r.h;
        if (area > static_cast<std::int64_t>(kFullGrabShare * static_cast<double>(frame_area))) full = true;
      }
      if (!latest_) full = true;
      auto frame = acquire(last_grab + interval);
      if (!frame) {
        if (stop_.load()) return;
        return fail("X11 capture failed: out of shared memory for frames");
      }
      bool ok = true;
      if (full) {
        start_whole(*frame);
        ok = grab_rect(*frame, Rect{0, 0, area_.w, area_.h});
      } else {
        catch_up(*frame);
        if (rects.size() > static_cast<std::size_t>(kMaxGrabRects)) {
          ok = grab_rect(*frame, bounding_box(rects));
        } else {
          for (const Rect& r : rects) ok = ok && grab_rect(*frame, r);
        }
      }
      if (!ok) {
        if (display_.connection_lost())
          return fail("X11 capture failed: the connection to the X display was lost");
        return fail("X11 capture failed: the screen could not be read (did its size change?)");
      }
      for (const Rect& m : masks) black_out(*frame, m);

      if (full) rects.assign(1, Rect{0, 0, area_.w, area_.h});
      finish(std::move(frame), std::move(rects), full);
    }
  }

  // Hands out `frame`, which now holds the screen with `rects` changed (or
  // all of it, `whole`), and keeps it as the newest content.
  void deliver(std::shared_ptr<ShmFrame> frame, const std::vector<Rect>& rects, bool whole) {
    ++sequence_;
    recent_.push_back(whole ? std::nullopt : std::optional(rects));
    while (recent_.size() > kDamageHistory) recent_.pop_front();
    frame->sequence = sequence_;
    latest_ = std::move(frame);
    SampleBuffer sample;
    sample.type = SampleType::Screen;
    sample.frame_status = static_cast<int>(FrameStatus::Complete);
    sample.image = std::make_shared<ShmPixelBuffer>(latest_, static_cast<std::size_t>(area_.w),
                                                    static_cast<std::size_t>(area_.h));
    std::vector<DirtyRect> dirty;
    dirty.reserve(rects.size());
    for (const Rect& r : rects) dirty.push_back({double(r.x), double(r.y), double(r.w), double(r.h)});
    sample.dirty_rects = std::move(dirty);
    if (output_) output_(std::move(sample));
  }


  ContentFilter filter_;
  StreamConfiguration config_;
  StreamErrorHandler on_error_;
  SampleHandler output_;

  x11::X11Display display_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Rect area_;
  int damage_event_base_ = 0;
  // Rectangles of the frame that are not whole rows are grabbed here first.
  ShmImage scratch_;
  std::shared_ptr<ShmFramePool> pool_;
  // Every frame segment the server has attached.
  std::vector<XShmSegmentInfo> attached_;
  // The newest delivered frame: what reused frames are brought up to.
  std::shared_ptr<ShmFrame> latest_;
  std::uint64_t sequence_ = 0;
  // Damage of frames sequence_ - size + 1 .. sequence_; none: all of it.
  std::deque<std::optional<std::vector<Rect>>> recent_;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  WindowComposer composer_;
  PointerOverlay pointer_;
  // Without Composite and Render, excluded windows are blacked out instead.
  bool composing_available_ = false;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::optional<ContentFilter> pending_filter_;
  std::atomic<bool> pointer_watch_{false};
  // Wakes the capture thread out of its wait for X events.
  int wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

class X11ScreenCaptureService final : public ScreenCaptureService {
 public:
  bool preflight_screen_capture_access() override {
    std::lock_guard lock(mutex_);
    return ensure().has_value();
  }

  std::expected<ShareableContent, std::string> shareable_content() override {
    std::lock_guard lock(mutex_);
    auto dpy = ensure();
    if (!dpy) return std::unexpected(dpy.error());
    ShareableContent content;
    for (const auto& m : displays::query_x11_monitors(*dpy)) {
      content.displays.push_back({m.id, m.width, m.height});
    }
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(*dpy, DefaultRootWindow(*dpy), &root_return, &parent, &children, &count)) {
      // XQueryTree lists bottom to top; the content lists front to back.
      for (unsigned i = count; i-- > 0;) content.windows.push_back({static_cast<std::uint32_t>(children[i])});
      if (children) XFree(children);
    }
    if (display_.connection_lost()) {
      display_ = x11::X11Display();
      return std::unexpected(std::string("the connection to the X display was lost"));
    }
    return content;
  }

  std::uint32_t main_display_id() override {
    std::lock_guard lock(mutex_);
    auto dpy = ensure();
    if (!dpy) return 0;
    return displays::main_monitor_id(displays::query_x11_monitors(*dpy));
  }

  std::unique_ptr<ScreenStream> create_stream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              StreamErrorHandler on_error) override {
    return std::make_unique<X11ScreenStream>(filter, configuration, std::move(on_error));
  }

 private:
  std::expected<Display*, std::string> ensure() {
    if (display_ && display_.connection_lost()) display_ = x11::X11Display();
    if (!display_) {
      auto opened = x11::X11Display::open();
      if (!opened) return std::unexpected(opened.error());
      display_ = std::move(*opened);
    }
    return display_.get();
  }

  std::mutex mutex_;
  x11::X11Display display_;
};

}  // namespace

std::shared_ptr<ScreenCaptureService> x11_screen_capture_service() {
  return std::make_shared<X11ScreenCaptureService>();
}

}  // namespace virelant::platform::screen_capture
