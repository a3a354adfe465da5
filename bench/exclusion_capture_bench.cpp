// Capture with one excluded full-screen window against the plain path, on a
// private Xvfb (1920x1080x24) at 30 frames a second: a window keeps changing
// colour (beneath the excluded overlay in the second case) and each case
// runs 3 s. Counters: frames delivered per second, and CPU milliseconds per
// frame of this process plus the X server (which does the composing).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include "platform/screen_capture/screen_capture_service.hpp"
#include "platform/x11/test_xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace screen = virelant::platform::screen_capture;

// Covers all threads of this process, the painter included.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of our child Xvfb.
double xvfb_cpu_seconds() {
  // utime and stime in /proc are counted in these ticks; at 100 a second, 150 ticks are 1.5 s.
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    // Entries without a readable stat file fail to parse and are passed over. The name in stat
    // keeps its parentheses; one containing a space would shift the later fields, but could not
    // equal "(Xvfb)" either.
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != getpid() || comm != "(Xvfb)") continue;
    std::string skip;
    // Four fields are read and nine skipped, which leaves fields 14 and 15, utime and stime, next.
    for (int i = 0; i < 9; ++i) stat >> skip;  // fields 5..13
    unsigned long utime = 0, stime = 0;
    stat >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  return 0;
}

// override_redirect keeps a window manager from moving or framing the window. The final XSync
// makes sure the server has handled the map request before the caller goes on.
Window window(Display* dpy, int x, int y, int w, int h, unsigned long rgb) {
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

void run_case(benchmark::State& state, bool excluded) {
  if (!virelant::platform::x11::testing::TestXvfb::display()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  Display* dpy = XOpenDisplay(nullptr);
  const Window changing = window(dpy, 100, 100, 800, 600, 0x0000FF);
  // Mapped after the changing window and raised, so it covers it completely. Without an overlay
  // the id is 0, which the clean-up tests for.
  const Window overlay = excluded ? window(dpy, 0, 0, 1920, 1080, 0x000000) : 0;
  auto service = screen::x11_screen_capture_service();
  double fps = 0, cpu_ms_per_frame = 0;
  for (auto _ : state) {
    std::atomic<std::uint64_t> frames{0};
    screen::StreamConfiguration config;
    // Integer division gives 33,333,333 ns.
    config.minimum_frame_interval = std::chrono::nanoseconds(1'000'000'000 / 30);
    std::vector<std::uint32_t> hidden;
    if (excluded) hidden.push_back(static_cast<std::uint32_t>(overlay));
    auto stream = service->create_stream(screen::ContentFilter{service->main_display_id(), hidden}, config,
                                         [](const std::string&) {});
    stream->add_stream_output([&](screen::SampleBuffer) { ++frames; });
    (void)stream->start_capture();
    std::atomic<bool> painting{true};
    std::thread painter([&] {
      // The painter opens its own connection instead of sharing dpy across threads. Window ids
      // belong to the server, so `changing` is valid here too.
      Display* p = XOpenDisplay(nullptr);
      unsigned long colour = 0x0000FF;
      while (painting) {
        colour = colour == 0x0000FF ? 0x00FF00 : 0x0000FF;
        // Setting the background draws nothing by itself; XClearWindow repaints the window with
        // it.
        XSetWindowBackground(p, changing, colour);
        XClearWindow(p, changing);
        XSync(p, False);
        // Allows up to about 100 changes a second, roughly three per frame interval, so the screen
        // has normally changed when a frame is due.
        std::this_thread::sleep_for(10ms);
      }
      XCloseDisplay(p);
    });
    // Lets start-up and the first frames pass before the baselines are taken.
    std::this_thread::sleep_for(500ms);
    const std::uint64_t before = frames.load();
    const double cpu0 = own_cpu_seconds() + xvfb_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double cpu = own_cpu_seconds() + xvfb_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto delivered = frames.load() - before;
    // Cleared before the join, which would otherwise never return. The thread uses this
    // iteration's locals, so it must end before they do.
    painting = false;
    painter.join();
    (void)stream->stop_capture();
    // With 90 frames in 3 s this is 30 a second, and 0.45 s of CPU would make 5 ms a frame. No
    // frames at all gives 0, avoiding a division by zero.
    fps = static_cast<double>(delivered) / wall;
    // The painter's own X requests are counted too, equally in both cases.
    cpu_ms_per_frame = delivered ? 1000.0 * cpu / static_cast<double>(delivered) : 0;
  }
  state.counters["frames_per_second"] = fps;
  state.counters["cpu_ms_per_frame"] = cpu_ms_per_frame;
  if (overlay) XDestroyWindow(dpy, overlay);
  XDestroyWindow(dpy, changing);
  XCloseDisplay(dpy);
}

void BM_PlainCaptureAt30Fps(benchmark::State& state) { run_case(state, false); }
void BM_ExcludedFullScreenWindowAt30Fps(benchmark::State& state) { run_case(state, true); }
// A single iteration per case, since the counters hold only the last one's values.
BENCHMARK(BM_PlainCaptureAt30Fps)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ExcludedFullScreenWindowAt30Fps)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
