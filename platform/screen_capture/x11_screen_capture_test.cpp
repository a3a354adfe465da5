// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/displays/display_system.hpp"
#include "platform/screen_capture/screen_capture_service.hpp"
#include "platform/screen_capture/x11_pixel_store.hpp"
#include "platform/screen_capture/x11_screen_stream.hpp"
#include "platform/x11/test_xvfb.hpp"
#include "platform/x11/x11_display.hpp"
#include "tests/support/test_pointer.hpp"

namespace virelant::platform::screen_capture {
namespace {

using namespace std::chrono_literals;

// What a test keeps of one sample: the pixel buffer is only valid in the handler.
struct Seen {
  std::optional<int> status;
  bool has_dirty = false;
  std::vector<DirtyRect> dirty;
  std::size_t width = 0, height = 0, stride = 0;
  std::uint32_t probe = 0;                   // BGRA pixel at the probe point, as little-endian u32
  std::shared_ptr<PixelBuffer> image;        // kept only when the collector keeps images
  std::chrono::steady_clock::time_point at;  // when the stream handed it out
  std::uint64_t screen_generation = 0;
};

class Collector {
 public:
  explicit Collector(int probe_x, int probe_y, bool keep_images = false)
      : px_(probe_x), py_(probe_y), keep_(keep_images) {}
  void move_probe(int x, int y) {
    std::lock_guard lock(mutex_);
    px_ = x;
    py_ = y;
  }
  SampleHandler handler() {
    return [this](SampleBuffer sample) {
      Seen seen;
      seen.at = std::chrono::steady_clock::now();
      seen.status = sample.frame_status;
      seen.has_dirty = sample.dirty_rects.has_value();
      seen.screen_generation = sample.screen_generation;
      if (sample.dirty_rects) seen.dirty = *sample.dirty_rects;
      std::lock_guard probe_lock(mutex_);
      if (sample.image && sample.image->lock_read_only()) {
        seen.width = sample.image->width();
        seen.height = sample.image->height();
        seen.stride = sample.image->bytes_per_row();
        const auto* p = sample.image->base_address() + py_ * seen.stride + px_ * 4;
        seen.probe = static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                     (static_cast<std::uint32_t>(p[3]) << 24);
        sample.image->unlock();
        if (keep_ && sample.image->retainable()) seen.image = sample.image;
      }
      samples_.push_back(std::move(seen));
      cv_.notify_all();
    };
  }
  std::optional<Seen> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !samples_.empty(); })) return std::nullopt;
    Seen s = std::move(samples_.front());
    samples_.pop_front();
    return s;
  }

 private:
  int px_, py_;
  bool keep_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Seen> samples_;
};

// A mapped override-redirect window filled with one colour.
Window colored_window(Display* dpy, int x, int y, int w, int h, unsigned long rgb) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = rgb;
  const Window win =
      XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  return win;
}

void fill_root(Display* dpy, unsigned long rgb) {
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), rgb);
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XSync(dpy, False);
}

// Draws a w x h rectangle of `rgb` on the root window at (x, y).
void fill_rect(Display* dpy, unsigned long rgb, int x, int y, int w, int h) {
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

// The pointer the tests set on the root window (Xvfb's own is the X-shaped
// one): a solid square whose hot spot is off its corner.
constexpr int kCursorSide = 12, kCursorHotX = 3, kCursorHotY = 5;
constexpr std::uint32_t kCursorRgb = 0xFF00FF;

// An ARGB pointer of one premultiplied colour, hot spot at its corner.
void set_argb_cursor(Display* dpy, int w, int h, XRenderColor premultiplied) {
  const Window root = DefaultRootWindow(dpy);
  const Pixmap pixmap = XCreatePixmap(dpy, root, static_cast<unsigned>(w), static_cast<unsigned>(h), 32);
  const Picture picture =
      XRenderCreatePicture(dpy, pixmap, XRenderFindStandardFormat(dpy, PictStandardARGB32), 0, nullptr);
  XRenderFillRectangle(dpy, PictOpSrc, picture, &premultiplied, 0, 0, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
  const Cursor cursor = XRenderCreateCursor(dpy, picture, 0, 0);
  XDefineCursor(dpy, root, cursor);
  XFreeCursor(dpy, cursor);
  XRenderFreePicture(dpy, picture);
  XFreePixmap(dpy, pixmap);
  XSync(dpy, False);
}

std::pair<int, int> pointer_at(Display* dpy) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VIRELANT_REQUIRE_XVFB();
    auto opened = x11::X11Display::open();
    ASSERT_TRUE(opened) << opened.error();
    painter_ = std::move(*opened);
    fill_root(painter_.get(), 0x000000);
    auto pointer = testkit::TestPointer::open(DisplayString(painter_.get()));
    ASSERT_TRUE(pointer) << pointer.error();
    pointer_.emplace(std::move(*pointer));
    pointer_->set_square(kCursorSide, kCursorHotX, kCursorHotY, kCursorRgb);
    service_ = x11_screen_capture_service();
  }

  // A thirtieth of a second between frames unless `interval_ms` says otherwise.
  std::unique_ptr<ScreenStream> start_stream(Collector& collector, std::vector<std::uint32_t> excluded = {},
                                             bool shows_cursor = true, std::int64_t interval_ms = 0) {
    const auto content = service_->shareable_content();
    EXPECT_TRUE(content);
    StreamConfiguration config;
    config.minimum_frame_interval = interval_ms > 0
                                        ? std::chrono::nanoseconds(std::chrono::milliseconds(interval_ms))
                                        : std::chrono::nanoseconds(1'000'000'000 / 30);
    config.shows_cursor = shows_cursor;
    auto stream =
        service_->create_stream(ContentFilter{service_->main_display_id(), std::move(excluded)}, config,
                                [](const std::string& e) { ADD_FAILURE() << "stream error: " << e; });
    EXPECT_TRUE(stream->add_stream_output(collector.handler()));
    auto started = stream->start_capture();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return stream;
  }

  x11::X11Display painter_;
  std::optional<testkit::TestPointer> pointer_;
  std::shared_ptr<ScreenCaptureService> service_;
};

TEST_F(X11CaptureTest, ContentListsTheScreenAsTheMainDisplay) {
  const auto content = service_->shareable_content();
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->displays.size(), 1u);
  EXPECT_EQ(content->displays[0].width, 1920u);
  EXPECT_EQ(content->displays[0].height, 1080u);
  EXPECT_EQ(content->displays[0].display_id, service_->main_display_id());
  EXPECT_TRUE(service_->preflight_screen_capture_access());

  auto system = displays::x11_display_system();
  const auto ids = system->active_display_list(16);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0], service_->main_display_id());
  EXPECT_EQ(system->main_display_id(), (*ids)[0]);
  EXPECT_EQ(system->pixels_wide((*ids)[0]), 1920u);
  EXPECT_EQ(system->display_bounds((*ids)[0]).height, 1080.0);
}

TEST_F(X11CaptureTest, FirstFrameIsWholeThenOnlyDamageThenNothing) {
  Collector collector(210, 110);
  auto stream = start_stream(collector);

  const auto first = collector.next(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, static_cast<int>(FrameStatus::Complete));
  EXPECT_EQ(first->width, 1920u);
  EXPECT_EQ(first->height, 1080u);
  EXPECT_GE(first->stride, 1920u * 4);
  ASSERT_TRUE(first->has_dirty);
  ASSERT_EQ(first->dirty.size(), 1u);
  EXPECT_EQ(first->dirty[0].width, 1920.0);
  EXPECT_EQ(first->dirty[0].height, 1080.0);
  EXPECT_EQ(first->probe & 0xFFFFFF, 0u);

  // A red rectangle drawn on the root window.
  Display* dpy = painter_.get();
  fill_rect(dpy, 0xFF0000, 200, 100, 40, 30);

  const auto second = collector.next(2s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->probe & 0xFFFFFF, 0xFF0000u) << "BGRA bytes: blue first, red third";
  ASSERT_TRUE(second->has_dirty);
  ASSERT_FALSE(second->dirty.empty());
  double covered = 0;
  for (const auto& r : second->dirty) {
    EXPECT_LE(r.x + r.width, 1920.0);
    covered += r.width * r.height;
    EXPECT_TRUE(r.x <= 200 && r.y <= 100 && r.x + r.width >= 240 && r.y + r.height >= 130)
        << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  EXPECT_LT(covered, 1920.0 * 1080.0 / 4) << "only the damage, not the whole screen";
  EXPECT_EQ(second->screen_generation, first->screen_generation + 1) << "a change of the screen counts";

  EXPECT_FALSE(collector.next(300ms)) << "an unchanged screen delivers no sample";
  EXPECT_TRUE(stream->stop_capture());
}

// The BGRA pixel of a kept image at (x, y), as 0xRRGGBB.
std::uint32_t pixel_of(PixelBuffer& image, int x, int y) {
  EXPECT_TRUE(image.lock_read_only());
  std::uint32_t v = 0;
  std::memcpy(&v, image.base_address() + static_cast<std::size_t>(y) * image.bytes_per_row() + 4 * x, 4);
  image.unlock();
  return v & 0xFFFFFF;
}

// Whether the union of `dirty` covers every pixel of the w x h area at (x, y).
bool covers(const std::vector<DirtyRect>& dirty, int x, int y, int w, int h) {
  for (int py = y; py < y + h; ++py) {
    for (int px = x; px < x + w; ++px) {
      const bool in = std::any_of(dirty.begin(), dirty.end(), [&](const DirtyRect& r) {
        return px >= r.x && py >= r.y && px < r.x + r.width && py < r.y + r.height;
      });
      if (!in) return false;
    }
  }
  return true;
}

// The first of the next samples whose probe shows `rgb`.
std::optional<Seen> next_showing(Collector& collector, std::uint32_t rgb) {
  for (int tries = 0; tries < 20; ++tries) {
    auto seen = collector.next(2s);
    if (!seen) return std::nullopt;
    if ((seen->probe & 0xFFFFFF) == rgb) return seen;
  }
  return std::nullopt;
}

// The screen's pixels as one hash, padding bytes left out.
std::uint64_t screen_hash(const std::uint8_t* base, std::size_t stride, int width, int height) {
  std::uint64_t hash = 1469598103934665603ull;
  for (int y = 0; y < height; ++y) {
    const auto* row = base + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x + 1 < width; x += 2) {
      std::uint64_t pair = 0;
      std::memcpy(&pair, row + 4 * x, 8);
      hash = (hash ^ (pair & 0x00FFFFFF00FFFFFFull)) * 1099511628211ull;
    }
  }
  return hash;
}

// The screen as a frame shows it: the X server's picture with the tests'
// pointer over it.
std::uint64_t captured_screen_hash(Display* dpy) {
  XImage* screen = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
  if (!screen) return 0;
  const auto [px, py] = pointer_at(dpy);
  for (int y = py - kCursorHotY; y < py - kCursorHotY + kCursorSide; ++y) {
    for (int x = px - kCursorHotX; x < px - kCursorHotX + kCursorSide; ++x) {
      if (x >= 0 && y >= 0 && x < 1920 && y < 1080) XPutPixel(screen, x, y, kCursorRgb);
    }
  }
  const std::uint64_t hash = screen_hash(reinterpret_cast<const std::uint8_t*>(screen->data),
                                         static_cast<std::size_t>(screen->bytes_per_line), 1920, 1080);
  XDestroyImage(screen);
  return hash;
}

std::uint64_t image_hash(PixelBuffer& image) {
  EXPECT_TRUE(image.lock_read_only());
  const auto hash = screen_hash(image.base_address(), image.bytes_per_row(), static_cast<int>(image.width()),
                                static_cast<int>(image.height()));
  image.unlock();
  return hash;
}

TEST_F(X11CaptureTest, PointerIsDrawnWhereItIsAndLeavesTheScreenBehindWhenItMoves) {
  Display* dpy = painter_.get();
  // A white patch beneath the pointer's first place, for the blending below.
  fill_rect(dpy, 0xFFFFFF, 300, 200, 40, 40);
  pointer_->move_to(310, 210);
  Collector collector(310, 210, true);
  auto stream = start_stream(collector);
  auto first = collector.next(2s);
  ASSERT_TRUE(first && first->image);
  // The hot spot is the pointer's position; the image spans from there.
  EXPECT_EQ(first->probe & 0xFFFFFF, kCursorRgb);
  EXPECT_EQ(pixel_of(*first->image, 310 - kCursorHotX, 210 - kCursorHotY), kCursorRgb);
  EXPECT_EQ(pixel_of(*first->image, 310 - kCursorHotX + kCursorSide - 1, 210 - kCursorHotY + kCursorSide - 1),
            kCursorRgb);
  EXPECT_EQ(pixel_of(*first->image, 310 - kCursorHotX - 1, 210), 0xFFFFFFu) << "the screen beside it";
  EXPECT_EQ(pixel_of(*first->image, 310 - kCursorHotX + kCursorSide, 210), 0xFFFFFFu);
  EXPECT_FALSE(collector.next(300ms)) << "a resting pointer delivers nothing";

  // Moved over a still screen: one small frame, its damage the old and
  // the new place, the screen back where the pointer was.
  pointer_->move_to(900, 600);
  const auto moved = collector.next(2s);
  ASSERT_TRUE(moved && moved->image);
  EXPECT_EQ(pixel_of(*moved->image, 900, 600), kCursorRgb);
  EXPECT_EQ(pixel_of(*moved->image, 900 - kCursorHotX, 600 - kCursorHotY), kCursorRgb);
  EXPECT_EQ(pixel_of(*moved->image, 310, 210), 0xFFFFFFu) << "the old place shows the screen again";
  EXPECT_EQ(image_hash(*moved->image), captured_screen_hash(dpy));
  EXPECT_TRUE(covers(moved->dirty, 310 - kCursorHotX, 210 - kCursorHotY, kCursorSide, kCursorSide));
  EXPECT_TRUE(covers(moved->dirty, 900 - kCursorHotX, 600 - kCursorHotY, kCursorSide, kCursorSide));
  double covered = 0;
  for (const auto& r : moved->dirty) covered += r.width * r.height;
  EXPECT_LE(covered, 2.0 * kCursorSide * kCursorSide);
  EXPECT_EQ(pixel_of(*first->image, 310, 210), kCursorRgb) << "a held frame keeps its picture";
  EXPECT_GT(first->screen_generation, 0u);
  EXPECT_EQ(moved->screen_generation, first->screen_generation) << "only the pointer changed";
  EXPECT_FALSE(collector.next(300ms));

  // A new shape without a move: an ARGB pointer of 20x10, half transparent
  // grey (premultiplied 0x40 at alpha 0x80), hot spot at its corner, over
  // the black screen and the white patch.
  pointer_->move_to(330, 235);
  ASSERT_TRUE(collector.next(2s));
  set_argb_cursor(dpy, 20, 10, XRenderColor{0x4040, 0x4040, 0x4040, 0x8080});
  const auto shaped = collector.next(2s);
  ASSERT_TRUE(shaped && shaped->image);
  const auto near = [](std::uint32_t got, std::uint32_t grey) {
    for (int shift = 0; shift < 24; shift += 8) {
      const int c = static_cast<int>((got >> shift) & 0xFF);
      if (std::abs(c - static_cast<int>(grey)) > 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(pixel_of(*shaped->image, 335, 237), 0xBF))
      << "over white: " << std::hex << pixel_of(*shaped->image, 335, 237);
  EXPECT_TRUE(near(pixel_of(*shaped->image, 345, 237), 0x40))
      << "over black: " << std::hex << pixel_of(*shaped->image, 345, 237);
  EXPECT_EQ(pixel_of(*shaped->image, 330 - kCursorHotX, 235 - kCursorHotY), 0xFFFFFFu)
      << "the old shape is gone";
  EXPECT_EQ(pixel_of(*shaped->image, 350, 237), 0u) << "nothing beyond the new shape";
  EXPECT_TRUE(covers(shaped->dirty, 330, 235, 20, 10));
  EXPECT_EQ(shaped->screen_generation, first->screen_generation) << "a new shape is no change of the screen";

  // A shape made by a client that is gone by the time the capture asks for
  // it (as after xsetroot) is refused by the server's SECURITY extension;
  // its server grab makes sure it is gone first. The pointer keeps the
  // image it had, where it is.
  Display* leaving = XOpenDisplay(DisplayString(dpy));
  ASSERT_NE(leaving, nullptr);
  XGrabServer(leaving);
  XDefineCursor(leaving, DefaultRootWindow(leaving), XCreateFontCursor(leaving, 38 /* XC_dot */));
  XCloseDisplay(leaving);
  EXPECT_FALSE(collector.next(500ms)) << "an unreadable shape changes nothing";
  pointer_->move_to(600, 400);
  const auto kept = collector.next(2s);
  ASSERT_TRUE(kept && kept->image);
  EXPECT_TRUE(near(pixel_of(*kept->image, 605, 402), 0x40)) << std::hex << pixel_of(*kept->image, 605, 402);
  EXPECT_EQ(pixel_of(*kept->image, 0, 0), 0u);
  EXPECT_TRUE(stream->stop_capture());

  // Without "cursor shown" the frames hold the screen alone.
  Collector bare(335, 237);
  auto without = start_stream(bare, {}, false);
  const auto plain = bare.next(2s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->probe & 0xFFFFFF, 0xFFFFFFu);
  pointer_->move_to(500, 500);
  EXPECT_FALSE(bare.next(300ms)) << "a moving pointer is no change when it is not shown";
  EXPECT_TRUE(without->stop_capture());
}

TEST_F(X11CaptureTest, WarpedPointerShowsWhileWatchedAndCostsNoWakeUpOtherwise) {
  // A warp (as xdotool mousemove does) raises no event: only a watched
  // pointer is looked for, every few frame intervals (a thirtieth of a second each).
  Display* dpy = painter_.get();
  const auto warp = [&](int x, int y) {
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
  };
  pointer_->move_to(200, 200);
  Collector collector(200, 200, true);
  auto stream = start_stream(collector);
  ASSERT_TRUE(collector.next(2s));
  warp(700, 500);
  EXPECT_FALSE(collector.next(300ms)) << "unwatched, nothing looks for a warped pointer";

  stream->set_pointer_watch(true);
  const auto seen = collector.next(2s);
  ASSERT_TRUE(seen && seen->image) << "watched, the warp shows";
  EXPECT_EQ(pixel_of(*seen->image, 700, 500), kCursorRgb);
  EXPECT_EQ(pixel_of(*seen->image, 200, 200), 0u) << "the old place shows the screen again";
  EXPECT_EQ(image_hash(*seen->image), captured_screen_hash(dpy));
  EXPECT_TRUE(covers(seen->dirty, 200 - kCursorHotX, 200 - kCursorHotY, kCursorSide, kCursorSide));
  EXPECT_TRUE(covers(seen->dirty, 700 - kCursorHotX, 500 - kCursorHotY, kCursorSide, kCursorSide));
  EXPECT_FALSE(collector.next(300ms)) << "a watched pointer at rest delivers nothing";
  warp(300, 800);
  const auto again = collector.next(2s);
  ASSERT_TRUE(again && again->image);
  EXPECT_EQ(pixel_of(*again->image, 300, 800), kCursorRgb);
  EXPECT_EQ(pixel_of(*again->image, 700, 500), 0u);

  stream->set_pointer_watch(false);
  warp(100, 100);
  EXPECT_FALSE(collector.next(300ms)) << "no longer watched";
  pointer_->move_to(150, 150);
  const auto moved = collector.next(2s);
  ASSERT_TRUE(moved && moved->image) << "a device move shows without the watch";
  EXPECT_EQ(image_hash(*moved->image), captured_screen_hash(dpy));
  EXPECT_TRUE(stream->stop_capture());
}

TEST_F(X11CaptureTest, InputThatChangesNothingOnScreenHoldsNoChangeBack) {
  // A long minimum frame interval makes a held-back change plain: a grab
  // that input caused must not start the interval, so a change drawn right
  // after the input is delivered well inside one interval of it, while two
  // grabs that found changes stay one interval apart.
  constexpr std::int64_t kIntervalMs = 1500;
  constexpr auto kInterval = std::chrono::milliseconds(kIntervalMs);
  Display* dpy = painter_.get();
  const auto warp = [&](int x, int y) {
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
  };
  const auto click = [&] {
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
  };
  pointer_->move_to(600, 400);
  Collector collector(110, 110, true);
  auto stream = start_stream(collector, {}, true, kIntervalMs);
  stream->set_pointer_watch(true);
  auto last_grab = std::chrono::steady_clock::now();
  ASSERT_TRUE(collector.next(5s));

  struct Case {
    const char* input;
    std::function<void()> act;
    std::pair<int, int> pointer;  // where the pointer is afterwards
  };
  const Case cases[] = {
      {"a click where the pointer rests", click, {600, 400}},
      {"a pointer move", [&] { pointer_->move_to(640, 420); }, {640, 420}},
      {"a warp, then a click", [&] { warp(700, 450), click(); }, {700, 450}},
  };
  std::uint32_t colour = 0x204060;
  for (const Case& c : cases) {
    // One interval after the last grab that found a change, a change may be grabbed at once.
    std::this_thread::sleep_until(last_grab + kInterval + 200ms);
    colour += 0x102030;
    const auto input = std::chrono::steady_clock::now();
    c.act();
    // As an application's redraw would, the drawing comes once the capture
    // has seen the input.
    std::this_thread::sleep_for(100ms);
    fill_rect(dpy, colour, 100, 100, 20, 20);
    const auto seen = next_showing(collector, colour);
    ASSERT_TRUE(seen && seen->image) << c.input;
    EXPECT_LT(seen->at - input, kInterval / 2)
        << c.input << ": the drawing waited for a grab the input caused";
    EXPECT_EQ(pixel_of(*seen->image, c.pointer.first, c.pointer.second), kCursorRgb) << c.input;
    EXPECT_EQ(image_hash(*seen->image), captured_screen_hash(dpy)) << c.input;
    last_grab = seen->at;
  }

  // Two changes in a row: the second is grabbed one interval after the first.
  colour += 0x102030;
  fill_rect(dpy, colour, 100, 100, 20, 20);
  const auto one = next_showing(collector, colour);
  ASSERT_TRUE(one);
  colour += 0x102030;
  fill_rect(dpy, colour, 100, 100, 20, 20);
  const auto two = next_showing(collector, colour);
  ASSERT_TRUE(two);
  EXPECT_GE(two->at - one->at, kInterval * 9 / 10);
  EXPECT_TRUE(stream->stop_capture());
}

// Resident memory of this process.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(X11CaptureTest, HugePointerHoldsUpNoFrameAndLeavesNoMemoryBehind) {
  // Any client may set an ARGB pointer as large as the server takes. Its
  // image must not hold up the frames of a changing screen, only what a
  // frame can show of it may be kept, and its memory goes back once the
  // pointer is small again.
  Display* dpy = painter_.get();
  pointer_->move_to(400, 300);
  Collector collector(110, 110, true);
  auto stream = start_stream(collector);
  ASSERT_TRUE(collector.next(2s));
  std::uint32_t colour = 0x101010;
  // Changes the screen every 50 ms, `changes` times; the frames delivered
  // meanwhile, and the last one of them.
  const auto frames_while_changing = [&](int changes) {
    int frames = 0;
    std::optional<Seen> last;
    for (int i = 0; i < changes; ++i) {
      colour = (colour + 0x0a1420) & 0xFFFFFF;
      fill_rect(dpy, colour, 100, 100, 20, 20);
      std::this_thread::sleep_for(50ms);
      while (auto seen = collector.next(0ms)) {
        ++frames;
        last = std::move(seen);
      }
    }
    return std::pair{frames, std::move(last)};
  };
  (void)frames_while_changing(10);
  const std::size_t mapped_before = x11_capture::PixelStore::mapped_bytes();
  const std::size_t resident_before = resident_bytes();
  const std::size_t frame_bytes = 1920u * 1080u * 4u;

  for (const int side : {4096, 8192}) {
    set_argb_cursor(dpy, side, side, XRenderColor{0, 0xffff, 0xffff, 0xffff});
    // Three seconds of changes: a frame a second at the very least.
    auto [frames, last] = frames_while_changing(60);
    EXPECT_GE(frames, 3) << side << "x" << side;
    ASSERT_TRUE(last && last->image) << side;
    // The pointer's hot spot is at its corner: from there it covers the
    // rest of the screen.
    bool drawn = false;
    for (int tries = 0; tries < 40 && !drawn; ++tries) {
      drawn =
          pixel_of(*last->image, 1919, 1079) == 0x00FFFFu && pixel_of(*last->image, 399, 299) != 0x00FFFFu;
      if (!drawn) last = collector.next(500ms);
      if (!last) break;
    }
    EXPECT_TRUE(drawn) << side << ": the part of the pointer on the screen is drawn";
    last.reset();
    EXPECT_LT(x11_capture::PixelStore::mapped_bytes(), 12 * frame_bytes)
        << side << ": only what a frame can show of the pointer is kept";
  }

  // Once the small pointer shows, every frame has been drawn with it.
  pointer_->set_square(kCursorSide, kCursorHotX, kCursorHotY, kCursorRgb);
  bool small = false;
  for (int round = 0; round < 30 && !small; ++round) {
    const auto [frames, last] = frames_while_changing(10);
    small = last && last->image && pixel_of(*last->image, 400, 300) == kCursorRgb &&
            pixel_of(*last->image, 1919, 1079) != 0x00FFFFu;
  }
  ASSERT_TRUE(small);
  (void)frames_while_changing(10);
  EXPECT_LE(x11_capture::PixelStore::mapped_bytes(), mapped_before + (1u << 20))
      << "the pointer's buffers shrink with it";
  EXPECT_LE(resident_bytes(), resident_before + (8u << 20)) << "its memory goes back";
  EXPECT_TRUE(stream->stop_capture());
}

TEST_F(X11CaptureTest, HeldFramesKeepTheirPicturesWhileLaterOnesReuseReleasedFrames) {
  // Frames are handed out to be held, and released ones are written again,
  // brought up to date from what changed since they were taken. Held at
  // different ages, through small damage, whole rows, grabs of the whole
  // screen and samples nobody keeps, with the pointer moving over and beside
  // the changes or resting, every frame must equal the screen it was taken
  // from with the pointer where it was, then and at the end: no pointer
  // left behind by an earlier frame, none missing.
  Display* dpy = painter_.get();
  const Window root = DefaultRootWindow(dpy);
  Collector collector(0, 0, true);
  auto stream = start_stream(collector);
  ASSERT_TRUE(collector.next(2s));
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  struct Held {
    std::shared_ptr<PixelBuffer> image;
    std::uint64_t hash;
    int step;
  };
  std::vector<Held> held;
  const auto shared_mappings = [] {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) count += line.find("SYSV") != std::string::npos;
    return count;
  };
  int most_mapped = 0;
  for (int step = 0; step < 36; ++step) {
    const unsigned long colour = 0x100000ul * static_cast<unsigned long>(1 + step % 15) +
                                 0x000101ul * static_cast<unsigned long>(step);
    int x = (step * 97) % 1800, y = (step * 53) % 1000, w = 40 + step % 5 * 20, h = 30 + step % 3 * 25;
    if (step % 9 == 4) {
      x = 0, y = 200, w = 1920, h = 600;  // most of the screen: grabbed whole
    } else if (step % 7 == 3) {
      x = 0, y = (step * 31) % 900, w = 1920, h = 60;  // whole rows
    }
    // The probe moves first: a sample taken as soon as the drawing lands
    // must be probed where it changed.
    if (step % 4 != 1) {
      // Over the change's corner (clear of its probe) or anywhere; the
      // drawing waits until a frame shows the pointer there, so that the
      // frame of the drawing has it where it is now.
      const int px = step % 4 == 0 ? x + 2 : (step * 331) % 1920,
                py = step % 4 == 0 ? y + 2 : (step * 177) % 1080;
      collector.move_probe(px, py);
      pointer_->move_to(px, py);
      ASSERT_TRUE(next_showing(collector, kCursorRgb)) << "step " << step;
    }
    collector.move_probe(x + w / 2, y + h / 2);
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy, False);
    std::optional<Seen> frame;
    for (int tries = 0; tries < 20; ++tries) {
      frame = collector.next(2s);
      ASSERT_TRUE(frame) << "step " << step;
      if ((frame->probe & 0xFFFFFF) == (colour & 0xFFFFFF)) break;
      frame.reset();  // an earlier sample, released at once
    }
    ASSERT_TRUE(frame && frame->image) << "step " << step;
    const std::uint64_t expected = captured_screen_hash(dpy);
    ASSERT_EQ(image_hash(*frame->image), expected) << "step " << step;
    if (step % 4 != 2) held.push_back({frame->image, expected, step});
    // Let go of a varying share, oldest or newest, so frames come back at
    // ages inside and beyond the remembered damage.
    if (held.size() > static_cast<std::size_t>(1 + step % 5)) {
      if (step % 2) {
        held.erase(held.begin());
      } else {
        held.erase(held.end() - 2);
      }
    }
    for (const auto& kept : held) {
      ASSERT_EQ(image_hash(*kept.image), kept.hash) << "frame of step " << kept.step << " at step " << step;
    }
    most_mapped = std::max(most_mapped, shared_mappings());
  }
  // Once released, the frames mapped beyond the usual two are unmapped at
  // the next capture.
  EXPECT_GT(most_mapped, 3);
  held.erase(held.begin(), held.end() - 1);
  collector.move_probe(15, 15);
  XSetForeground(dpy, gc, 0x123456);
  XFillRectangle(dpy, root, gc, 10, 10, 20, 20);
  XSync(dpy, False);
  bool seen = false;
  for (int tries = 0; tries < 20 && !seen; ++tries) {
    const auto frame = collector.next(2s);
    ASSERT_TRUE(frame);
    seen = (frame->probe & 0xFFFFFF) == 0x123456u;
  }
  EXPECT_TRUE(seen);
  EXPECT_LE(shared_mappings(), 4)
      << "at most the frame still held, the newest, the one written last and the scratch image";

  XFreeGC(dpy, gc);
  EXPECT_TRUE(stream->stop_capture());
  for (const auto& kept : held) {
    EXPECT_EQ(image_hash(*kept.image), kept.hash) << "frame of step " << kept.step << " after stop";
  }
}

// A clock on which a day passes between any two readings.
class DayPerReadingClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point() + std::chrono::hours(24) * ++readings_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point() + std::chrono::hours(24) * ++readings_;
  }

 private:
  mutable std::atomic<int> readings_{0};
};

TEST_F(X11CaptureTest, WaitForAReleasedFrameEndsByTheStreamsOwnClock) {
  // With every frame held, the stream waits up to a frame interval (here an
  // hour) for a holder to let one go before it maps another. Counted on its
  // clock, on which a day passes between readings, that wait is over at once.
  DayPerReadingClock clock;
  StreamConfiguration config;
  config.minimum_frame_interval = std::chrono::hours(1);
  config.shows_cursor = false;
  x11_capture::X11ScreenStream stream(
      ContentFilter{service_->main_display_id(), {}}, config,
      [](const std::string& e) { ADD_FAILURE() << "stream error: " << e; }, clock);
  Collector collector(15, 15, true);
  ASSERT_TRUE(stream.add_stream_output(collector.handler()));
  ASSERT_TRUE(stream.start_capture());
  std::vector<Seen> held;
  auto first = collector.next(30s);
  ASSERT_TRUE(first && first->image);
  held.push_back(std::move(*first));
  // Every frame stays held: the second drawing finds both usual ones taken.
  for (const std::uint32_t colour : {0x112233u, 0x445566u}) {
    fill_rect(painter_.get(), colour, 10, 10, 20, 20);
    bool shown = false;
    for (int tries = 0; tries < 20 && !shown; ++tries) {
      auto frame = collector.next(30s);
      ASSERT_TRUE(frame && frame->image) << std::hex << colour << ": no frame (waiting for a released one?)";
      shown = (frame->probe & 0xFFFFFF) == colour;
      held.push_back(std::move(*frame));
    }
    EXPECT_TRUE(shown) << std::hex << colour;
  }
  EXPECT_TRUE(stream.stop_capture());
}

TEST_F(X11CaptureTest, ExcludedWindowNeverReachesAFrame) {
  fill_root(painter_.get(), 0x00FF00);
  const Window overlay = colored_window(painter_.get(), 100, 100, 50, 50, 0x0000FF);
  Collector collector(120, 120);
  auto stream = start_stream(collector);
  const auto shown = collector.next(2s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->probe & 0xFFFFFF, 0x0000FFu);

  ASSERT_TRUE(stream->update_content_filter(
      ContentFilter{service_->main_display_id(), {static_cast<std::uint32_t>(overlay)}}));
  const auto hidden = collector.next(2s);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->probe & 0xFFFFFF, 0u) << "blacked out, not shown";

  EXPECT_TRUE(stream->stop_capture());
  XDestroyWindow(painter_.get(), overlay);
  XSync(painter_.get(), False);
}

TEST_F(X11CaptureTest, ExcludedWindowIsSeenThroughWhileTheScreenShowsIt) {
  Display* dpy = painter_.get();
  const Window under = colored_window(dpy, 300, 300, 100, 100, 0xFF0000);
  const Window overlay = colored_window(dpy, 250, 250, 300, 300, 0x0000FF);
  Collector collector(320, 320);
  auto stream = start_stream(collector);
  auto frame = collector.next(2s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->probe & 0xFFFFFF, 0x0000FFu);

  ASSERT_TRUE(stream->update_content_filter(
      ContentFilter{service_->main_display_id(), {static_cast<std::uint32_t>(overlay)}}));
  frame = collector.next(2s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->probe & 0xFFFFFF, 0xFF0000u) << "the window beneath the excluded one";
  // The screen itself still shows the excluded window.
  XImage* local = XGetImage(dpy, DefaultRootWindow(dpy), 320, 320, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(XGetPixel(local, 0, 0) & 0xFFFFFF, 0x0000FFu);
  XDestroyImage(local);

  // The pointer shows above the composed picture, and leaves it behind.
  pointer_->move_to(320 + kCursorHotX, 320 + kCursorHotY);
  EXPECT_TRUE(next_showing(collector, kCursorRgb)) << "the pointer over the composed desktop";
  pointer_->move_to(700, 700);
  EXPECT_TRUE(next_showing(collector, 0xFF0000u)) << "the window beneath where the pointer was";

  // Drawing beneath the excluded window reaches the frames.
  XSetWindowBackground(dpy, under, 0x00FF00);
  XClearWindow(dpy, under);
  XSync(dpy, False);
  bool green = false;
  for (int i = 0; i < 20 && !green; ++i) {
    frame = collector.next(1s);
    green = frame && (frame->probe & 0xFFFFFF) == 0x00FF00u;
  }
  EXPECT_TRUE(green);

  ASSERT_TRUE(stream->update_content_filter(ContentFilter{service_->main_display_id(), {}}));
  bool blue = false;
  for (int i = 0; i < 20 && !blue; ++i) {
    frame = collector.next(1s);
    blue = frame && (frame->probe & 0xFFFFFF) == 0x0000FFu;
  }
  EXPECT_TRUE(blue) << "without exclusions the screen is captured as it is";
  EXPECT_TRUE(stream->stop_capture());
  XDestroyWindow(dpy, overlay);
  XDestroyWindow(dpy, under);
  XSync(dpy, False);
}

}  // namespace
}  // namespace virelant::platform::screen_capture
