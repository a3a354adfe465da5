#include "bench/screen/workload.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <vector>

namespace virelant::bench::screen {
namespace {

// A cheap deterministic pixel hash: noise-like where wanted, no libc rand.
std::uint32_t mix(std::uint32_t v) {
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
    const bool ink = in_line >= 4 && in_line < 15 && (mix(line * 977 + glyph + band * 31) % 7) != 0 &&
                     ((x % 9) < 6) && (mix(line * 31 + glyph * 7 + in_line) % 3) != 0;
    return ink ? 0x202020 : 0xfafafa;
  }
  if (x < 1500) {
    const std::uint32_t r = (x - 1100) * 255 / 400;
    const std::uint32_t g = ly * 255 / 540;
    return (r << 16) | (g << 8) | 0xa0;
  }
  const std::uint32_t n = mix(x * 2654435761U ^ y) & 0x3f;
  const std::uint32_t base = 0x406080 + ((x / 40 + y / 40) % 4) * 0x101010;
  return base + (n << 8) + n;
}

}  // namespace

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
  XImage* tall_image = nullptr;
  XImage* square_image = nullptr;

  ~Impl() {
    // The buffers belong to the vectors, not to Xlib.
    if (tall_image) {
      tall_image->data = nullptr;
      XDestroyImage(tall_image);
    }
    if (square_image) {
      square_image->data = nullptr;
      XDestroyImage(square_image);
    }
    if (gc) XFreeGC(dpy, gc);
    if (dpy) XCloseDisplay(dpy);
  }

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
  impl->dpy = XOpenDisplay(display.c_str());
  if (!impl->dpy) return std::unexpected("cannot open display " + display);
  const int screen = DefaultScreen(impl->dpy);
  impl->w = static_cast<std::uint32_t>(DisplayWidth(impl->dpy, screen));
  impl->h = static_cast<std::uint32_t>(DisplayHeight(impl->dpy, screen));
  impl->visual = DefaultVisual(impl->dpy, screen);
  impl->depth = DefaultDepth(impl->dpy, screen);
  if (impl->depth != 24)
    return std::unexpected("the screen must be 24-bit, it is " + std::to_string(impl->depth));
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0;
  impl->win = XCreateWindow(impl->dpy, RootWindow(impl->dpy, screen), 0, 0, impl->w, impl->h, 0, impl->depth,
                            InputOutput, impl->visual, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(impl->dpy, impl->win);
  impl->gc = XCreateGC(impl->dpy, impl->win, 0, nullptr);
  impl->tall.resize(static_cast<std::size_t>(impl->w) * impl->h * 2);
  for (std::uint32_t y = 0; y < impl->h * 2; ++y) {
    for (std::uint32_t x = 0; x < impl->w; ++x) {
      impl->tall[static_cast<std::size_t>(y) * impl->w + x] = desktop_pixel(x, y);
    }
  }
  impl->square.resize(static_cast<std::size_t>(kSquareSide) * kSquareSide);
  impl->tall_image = impl->image_over(impl->tall, impl->w, impl->h * 2);
  impl->square_image = impl->image_over(impl->square, kSquareSide, kSquareSide);
  if (!impl->tall_image || !impl->square_image) return std::unexpected(std::string("XCreateImage failed"));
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
      i.square[static_cast<std::size_t>(sy) * kSquareSide + sx] =
          edge ? (0xff00ff ^ (seed & 1 ? 0xffffff : 0))
               : (desktop_pixel(sx * 3 + seed, sy + seed * 7) ^ tint);
    }
  }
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
  XPutImage(i.dpy, i.win, i.gc, i.tall_image, 0, static_cast<int>(offset), 0, 0, i.w, i.h);
  XSync(i.dpy, False);
}

}  // namespace virelant::bench::screen
