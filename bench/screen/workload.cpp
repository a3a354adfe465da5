/*
 * Draws repeatable test pictures into one window that covers the X screen, and times clicks on a
 * marker in it. Pictures are computed into client-side pixel buffers, which XImages wrap without
 * copying, and are sent with XPutImage. Each drawing call ends with XSync, so the server has
 * processed the change when the call returns. Scrolling takes a window-high slice from a buffer
 * twice as high, at an offset that depends on the frame index. The marker runs on its own thread
 * and X connection and shares only a stop flag and the list of press times with the drawing side.
 */
#include "bench/screen/workload.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrender.h>

#include <poll.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace virelant::bench::screen {
namespace {

// Eight digits of 12 px each; draw_moving_block derives its digit count from this width.
constexpr std::uint32_t kCounterWidth = 96;
constexpr std::uint32_t kCounterHeight = 20;

// A cheap deterministic pixel hash: noise-like where wanted, no libc rand.
std::uint32_t mix(std::uint32_t v) {
  // Each step can be undone (xor-shifts and odd multipliers), so different inputs give different
  // outputs before a caller reduces them.
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

// Desktop-like rows: a title bar, "text" lines of dark glyph blocks on white,
// a gradient panel and a photo-like noisy panel. Used at any y, so scrolling
// it changes everything.
std::uint32_t desktop_pixel(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t band = (y / 540) % 2;
  const std::uint32_t ly = y % 540;
  if (ly < 28) return 0x303840;
  if (x < 1100) {
    const std::uint32_t line = ly / 18;
    const std::uint32_t in_line = ly % 18;
    const std::uint32_t glyph = x / 9;
    // Ink fills 6 of 9 columns and rows 4 to 14 of each 18-row line. The first hash ignores the
    // row and so blanks whole cells, like spaces; the second drops single rows of a glyph, which
    // gives it a shape.
    const bool ink = in_line >= 4 && in_line < 15 && (mix(line * 977 + glyph + band * 31) % 7) != 0 &&
                     ((x % 9) < 6) && (mix(line * 31 + glyph * 7 + in_line) % 3) != 0;
    return ink ? 0x202020 : 0xfafafa;
  }
  if (x < 1500) {
    // Red rises to the right and green downwards within the band: x 1300, ly 270 gives 127 for
    // both, so 0x7f7fa0.
    const std::uint32_t r = (x - 1100) * 255 / 400;
    const std::uint32_t g = ly * 255 / 540;
    return (r << 16) | (g << 8) | 0xa0;
  }
  // At most 63 is added to green and blue, and the lightest base is 0x7090b0, so no channel
  // carries into the next.
  const std::uint32_t n = mix(x * 2654435761U ^ y) & 0x3f;
  const std::uint32_t base = 0x406080 + ((x / 40 + y / 40) % 4) * 0x101010;
  return base + (n << 8) + n;
}

}  // namespace

// The thread that draws uses dpy and the images, the marker thread its own connection. Of these
// fields both sides touch only marker_stop and presses while the marker runs.
struct ScreenWorkload::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  GC gc = nullptr;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  Visual* visual = nullptr;
  int depth = 0;
  std::vector<std::uint32_t> tall;    // 2h rows of desktop content
  std::vector<std::uint32_t> square;  // 256x256
  std::vector<std::uint32_t> block;   // the moving block of W1
  std::vector<std::uint32_t> counter;
  std::vector<std::uint32_t> noise;  // 2h rows, built on first use
  XImage* tall_image = nullptr;
  XImage* square_image = nullptr;
  XImage* block_image = nullptr;
  XImage* counter_image = nullptr;
  XImage* noise_image = nullptr;
  // Negative until the first block is drawn: there is no old place to restore yet.
  int block_x = -1;
  int block_y = -1;
  std::string display_name;
  std::thread marker;
  std::atomic<bool> marker_stop{false};
  // Guards presses.
  std::mutex marker_mu;
  std::vector<Clock::time_point> presses;

  ~Impl() {
    // The thread refers to this object, so it must have ended before any member goes away. The
    // connection closes last because the calls before it still need it. Null checks let this also
    // clean up after an open() that failed halfway.
    marker_stop = true;
    if (marker.joinable()) marker.join();
    // The buffers belong to the vectors, not to Xlib.
    if (tall_image) {
      tall_image->data = nullptr;
      XDestroyImage(tall_image);
    }
    for (XImage* image : {square_image, block_image, counter_image, noise_image}) {
      if (!image) continue;
      image->data = nullptr;
      XDestroyImage(image);
    }
    if (gc) XFreeGC(dpy, gc);
    if (dpy) XCloseDisplay(dpy);
  }

  // The image points into `pixels`, with iw * 4 bytes a row. Size the vector first and don't
  // resize it afterwards, or the image would point at freed memory. Changing pixels in place is
  // fine: the next XPutImage sends the new values.
  XImage* image_over(std::vector<std::uint32_t>& pixels, std::uint32_t iw, std::uint32_t ih) {
    return XCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                        reinterpret_cast<char*>(pixels.data()), iw, ih, 32, static_cast<int>(iw * 4));
  }
};

ScreenWorkload::ScreenWorkload(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenWorkload::~ScreenWorkload() = default;
std::uint32_t ScreenWorkload::width() const { return impl_->w; }
std::uint32_t ScreenWorkload::height() const { return impl_->h; }

std::expected<std::unique_ptr<ScreenWorkload>, std::string> ScreenWorkload::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->display_name = display;
  impl->dpy = XOpenDisplay(display.c_str());
  if (!impl->dpy) return std::unexpected("cannot open display " + display);
  const int screen = DefaultScreen(impl->dpy);
  impl->w = static_cast<std::uint32_t>(DisplayWidth(impl->dpy, screen));
  impl->h = static_cast<std::uint32_t>(DisplayHeight(impl->dpy, screen));
  impl->visual = DefaultVisual(impl->dpy, screen);
  impl->depth = DefaultDepth(impl->dpy, screen);
  // Pixels are built as 0xRRGGBB in 32-bit words, which suits a 24-bit screen.
  if (impl->depth != 24)
    return std::unexpected("the screen must be 24-bit, it is " + std::to_string(impl->depth));
  XSetWindowAttributes attrs{};
  // Keeps a window manager from moving or framing the window, so window and screen coordinates
  // stay the same.
  attrs.override_redirect = True;
  attrs.background_pixel = 0;
  impl->win = XCreateWindow(impl->dpy, RootWindow(impl->dpy, screen), 0, 0, impl->w, impl->h, 0, impl->depth,
                            InputOutput, impl->visual, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(impl->dpy, impl->win);
  impl->gc = XCreateGC(impl->dpy, impl->win, 0, nullptr);
  // Twice the height, so that a slice of h rows fits at any offset below h: on a 1080-row screen
  // the last one covers rows 1079 to 2158 of 2160.
  impl->tall.resize(static_cast<std::size_t>(impl->w) * impl->h * 2);
  for (std::uint32_t y = 0; y < impl->h * 2; ++y) {
    for (std::uint32_t x = 0; x < impl->w; ++x) {
      impl->tall[static_cast<std::size_t>(y) * impl->w + x] = desktop_pixel(x, y);
    }
  }
  impl->square.resize(static_cast<std::size_t>(kSquareSide) * kSquareSide);
  impl->tall_image = impl->image_over(impl->tall, impl->w, impl->h * 2);
  impl->square_image = impl->image_over(impl->square, kSquareSide, kSquareSide);
  impl->block.resize(static_cast<std::size_t>(kSquareSide) * kSquareSide);
  for (std::uint32_t y = 0; y < kSquareSide; ++y) {
    for (std::uint32_t x = 0; x < kSquareSide; ++x) {
      // Taken from the photo-like panel, with red and green bits flipped to set the block apart
      // from that background.
      impl->block[static_cast<std::size_t>(y) * kSquareSide + x] =
          desktop_pixel(x + 1500, y + 300) ^ 0x402000;
    }
  }
  impl->block_image = impl->image_over(impl->block, kSquareSide, kSquareSide);
  impl->counter.resize(static_cast<std::size_t>(kCounterWidth) * kCounterHeight);
  impl->counter_image = impl->image_over(impl->counter, kCounterWidth, kCounterHeight);
  if (!impl->tall_image || !impl->square_image || !impl->block_image || !impl->counter_image)
    return std::unexpected(std::string("XCreateImage failed"));
  // The marker thread's connection uses this window too, and requests on different connections
  // have no order between them. The window must exist at the server before open() returns.
  XSync(impl->dpy, False);
  return std::unique_ptr<ScreenWorkload>(new ScreenWorkload(std::move(impl)));
}

void ScreenWorkload::draw_background() {
  auto& i = *impl_;
  XPutImage(i.dpy, i.win, i.gc, i.tall_image, 0, 0, 0, 0, i.w, i.h);
  XSync(i.dpy, False);
}

Clock::time_point ScreenWorkload::draw_square(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  auto& i = *impl_;
  // A bright frame (so the edge differs from any background) around content
  // that changes with the seed.
  const std::uint32_t tint = mix(seed) & 0xffffff;
  for (std::uint32_t sy = 0; sy < kSquareSide; ++sy) {
    for (std::uint32_t sx = 0; sx < kSquareSide; ++sx) {
      const bool edge = sx < 4 || sy < 4 || sx >= kSquareSide - 4 || sy >= kSquareSide - 4;
      // The frame alternates with the seed's parity, magenta 0xff00ff for even and green 0x00ff00
      // for odd, so consecutive seeds differ at the edge as well.
      i.square[static_cast<std::size_t>(sy) * kSquareSide + sx] =
          edge ? (0xff00ff ^ (seed & 1 ? 0xffffff : 0))
               : (desktop_pixel(sx * 3 + seed, sy + seed * 7) ^ tint);
    }
  }
  // Read after the pixels are computed, so that preparing them doesn't count as latency.
  const auto drawn = Clock::now();
  XPutImage(i.dpy, i.win, i.gc, i.square_image, 0, 0, static_cast<int>(x), static_cast<int>(y), kSquareSide,
            kSquareSide);
  XSync(i.dpy, False);
  return drawn;
}

void ScreenWorkload::draw_full_frame(std::uint32_t index) {
  auto& i = *impl_;
  // 37 rows a frame, never a multiple of the content's period.
  const std::uint32_t offset = (index * 37) % i.h;
  // With 1080 rows, frame 29 starts at row 1073 and frame 30 wraps to row 30.
  XPutImage(i.dpy, i.win, i.gc, i.tall_image, 0, static_cast<int>(offset), 0, 0, i.w, i.h);
  XSync(i.dpy, False);
}

std::uint32_t marker_colour(std::size_t presses) {
  static constexpr std::uint32_t kColours[] = {0x00c000, 0xff2020, 0x2020ff};
  // 0 presses give the first colour, 1 the second, 2 the third, 3 the second again. Every press
  // thus changes the colour, and the starting one never returns.
  return presses == 0 ? kColours[0] : kColours[1 + (presses - 1) % 2];
}

void ScreenWorkload::start_marker() {
  auto& i = *impl_;
  // A second call does nothing. If the connection below can't be opened, the call returns without
  // a marker and without an error.
  if (i.marker.joinable()) return;
  Display* dpy = XOpenDisplay(i.display_name.c_str());
  if (!dpy) return;
  // Only one client may take button presses on a window: this one.
  XSelectInput(dpy, i.win, ButtonPressMask);
  GC gc = XCreateGC(dpy, i.win, 0, nullptr);
  const auto fill = [dpy, gc, win = i.win](std::uint32_t colour) {
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, win, gc, static_cast<int>(kMarker.x), static_cast<int>(kMarker.y), kMarker.width,
                   kMarker.height);
    XSync(dpy, False);
  };
  // Painted before the thread starts, so the marker is visible when this call returns.
  fill(marker_colour(0));
  i.marker = std::thread([&i, dpy, gc, fill] {
    std::size_t count = 0;
    while (!i.marker_stop.load()) {
      // Empty Xlib's queue before polling. The XSync in fill may already have read an event from
      // the socket, and poll would not report that one.
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type != ButtonPress) continue;
        const auto& b = event.xbutton;
        const bool on_marker = b.x >= static_cast<int>(kMarker.x) && b.y >= static_cast<int>(kMarker.y) &&
                               b.x < static_cast<int>(kMarker.x + kMarker.width) &&
                               b.y < static_cast<int>(kMarker.y + kMarker.height);
        if (!on_marker) continue;
        // Taken before the repaint, so that drawing the new colour is not part of the press time.
        const auto seen = Clock::now();
        fill(marker_colour(++count));
        std::lock_guard lock(i.marker_mu);
        i.presses.push_back(seen);
      }
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      (void)::poll(&fd, 1, 50);
    }
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  });
}

std::vector<Clock::time_point> ScreenWorkload::marker_presses() {
  // The copy is made under the lock, as the thread may be appending.
  std::lock_guard lock(impl_->marker_mu);
  return impl_->presses;
}

}  // namespace virelant::bench::screen

namespace virelant::bench::screen {

void ScreenWorkload::draw_moving_block(std::uint32_t index) {
  auto& i = *impl_;
  // Along a closed path over most of the screen, 12 px a frame; the counter
  // corner is left alone.
  const auto span_x = static_cast<int>(i.w - kSquareSide - 200);
  const auto span_y = static_cast<int>(i.h - kSquareSide - 100);
  const int step = static_cast<int>(index) * 12;
  const int period_x = 2 * span_x, period_y = 2 * span_y;
  const int px = step % period_x, py = (step * 3 / 5) % period_y;
  // Runs out and back without a jump: with a span of 1464, frame 122 reaches x 1614 and frame 123
  // is back at 1602. The y path does the same at three fifths of the speed, starting from row 80,
  // below the marker.
  const int x = 150 + (px < span_x ? px : period_x - px);
  const int y = 80 + (py < span_y ? py : period_y - py);
  if (i.block_x >= 0) {
    // Restore the background where the block was.
    XPutImage(i.dpy, i.win, i.gc, i.tall_image, i.block_x, i.block_y, i.block_x, i.block_y, kSquareSide,
              kSquareSide);
  }
  XPutImage(i.dpy, i.win, i.gc, i.block_image, 0, 0, x, y, kSquareSide, kSquareSide);
  i.block_x = x;
  i.block_y = y;
  // The counter: the frame number as bars of 10 px, one per decimal digit.
  std::uint32_t n = index;
  // Lowest digit first, placed from the right: frame 42 puts 2 in columns 84 to 95 and 4 in
  // columns 72 to 83. Digits beyond the eighth are dropped.
  for (std::uint32_t d = 0; d < kCounterWidth / 12; ++d) {
    const std::uint32_t digit = n % 10;
    n /= 10;
    for (std::uint32_t cy = 0; cy < kCounterHeight; ++cy) {
      for (std::uint32_t cx = 0; cx < 12; ++cx) {
        // Bars hang from the top, two rows a step: 2 fills rows 0 to 5, and 0 still shows two
        // rows.
        const bool ink = cx < 10 && cy < kCounterHeight - 2 && cy * 10 / kCounterHeight <= digit;
        i.counter[static_cast<std::size_t>(cy) * kCounterWidth + (kCounterWidth - 12 * (d + 1)) + cx] =
            ink ? 0xffffff : 0x101010;
      }
    }
  }
  XPutImage(i.dpy, i.win, i.gc, i.counter_image, 0, 0, 8, 8, kCounterWidth, kCounterHeight);
  XSync(i.dpy, False);
}

void ScreenWorkload::move_pointer_in_circle(std::uint32_t index) {
  auto& i = *impl_;
  // The arrow of desktops rather than Xvfb's X; and a server that learns
  // the pointer's shape only from its changes (x0vncserver) learns it.
  if (index == 0) XDefineCursor(i.dpy, i.win, XCreateFontCursor(i.dpy, XC_left_ptr));
  // Four degrees a frame. At 1920x1080 frame 0 is at (1160, 540) and frame 45 opposite, at (760,
  // 540).
  const double angle = 2 * M_PI * static_cast<double>(index % 90) / 90.0;
  const int x = static_cast<int>(i.w / 2 + std::lround(200 * std::cos(angle)));
  const int y = static_cast<int>(i.h / 2 + std::lround(200 * std::sin(angle)));
  XTestFakeMotionEvent(i.dpy, -1, x, y, CurrentTime);
  XSync(i.dpy, False);
}

void ScreenWorkload::draw_noise_frame(std::uint32_t index) {
  auto& i = *impl_;
  // Built on the first call, which therefore takes longer; at 1920x1080 it holds about 16.6 MB. If
  // the image can't be made, nothing is drawn and the next call tries again.
  if (!i.noise_image) {
    i.noise.resize(static_cast<std::size_t>(i.w) * i.h * 2);
    for (std::size_t k = 0; k < i.noise.size(); ++k)
      i.noise[k] = mix(static_cast<std::uint32_t>(k) ^ 0x9e3779b9U) & 0xffffff;
    i.noise_image = i.image_over(i.noise, i.w, i.h * 2);
    if (!i.noise_image) return;
  }
  // An odd row step: consecutive frames share no row alignment.
  const std::uint32_t offset = (index * 373) % i.h;
  // At 1080 rows the offsets run 0, 373, 746, 39.
  XPutImage(i.dpy, i.win, i.gc, i.noise_image, 0, static_cast<int>(offset), 0, 0, i.w, i.h);
  XSync(i.dpy, False);
}

void ScreenWorkload::show_pointer(bool shown) {
  auto& i = *impl_;
  Cursor cursor = 0;
  if (shown) {
    cursor = XCreateFontCursor(i.dpy, XC_left_ptr);
  } else {
    static const char empty[8] = {};
    const Pixmap blank = XCreateBitmapFromData(i.dpy, i.win, empty, 8, 8);
    XColor black{};
    // The blank bitmap serves as shape and mask; a mask without set bits paints no pixel, so the
    // colours don't matter.
    cursor = XCreatePixmapCursor(i.dpy, blank, blank, &black, &black, 0, 0);
    XFreePixmap(i.dpy, blank);
  }
  XDefineCursor(i.dpy, i.win, cursor);
  // Only our handle goes: the server keeps the cursor for as long as the window uses it.
  XFreeCursor(i.dpy, cursor);
  XSync(i.dpy, False);
}

void ScreenWorkload::show_argb_pointer(std::uint32_t side) {
  auto& i = *impl_;
  // Depth 32 leaves room for alpha, as the ARGB32 format requires. At side 8192 the pixels alone
  // take 256 MiB.
  const Pixmap pixmap = XCreatePixmap(i.dpy, i.win, side, side, 32);
  const Picture picture =
      XRenderCreatePicture(i.dpy, pixmap, XRenderFindStandardFormat(i.dpy, PictStandardARGB32), 0, nullptr);
  XRenderColor colour{0x2000, 0x8000, 0xe000, 0xffff};
  // PictOpSrc overwrites alpha too, which matters because a new pixmap's contents are undefined.
  XRenderFillRectangle(i.dpy, PictOpSrc, picture, &colour, 0, 0, side, side);
  const Cursor cursor = XRenderCreateCursor(i.dpy, picture, 0, 0);
  XDefineCursor(i.dpy, i.win, cursor);
  XFreeCursor(i.dpy, cursor);
  XRenderFreePicture(i.dpy, picture);
  XFreePixmap(i.dpy, pixmap);
  XSync(i.dpy, False);
}

}  // namespace virelant::bench::screen
