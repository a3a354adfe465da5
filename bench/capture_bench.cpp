// Screen capture on a private Xvfb (1920x1080x24): the XShm grab of a whole
// frame, the copy of a frame into a pooled buffer, and the cost of an
// unchanged screen at 10 frames per second (CPU share of one core over 3 s,
// samples delivered).
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <thread>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on

#include "platform/screen_capture/screen_capture_service.hpp"
#include "platform/x11/test_xvfb.hpp"
#include "server/media/frame_buffer.hpp"

namespace {

using namespace std::chrono_literals;

// On false the run is already marked as skipped, so the caller must return without using X.
bool have_display(benchmark::State& state) {
  if (virelant::platform::x11::testing::TestXvfb::display()) return true;
  state.SkipWithError("Xvfb is not available");
  return false;
}

void BM_XShmGrabFullFrame(benchmark::State& state) {
  if (!have_display(state)) return;
  Display* dpy = XOpenDisplay(nullptr);
  const int screen = DefaultScreen(dpy);
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                                  nullptr, &info, 1920, 1080);
  // Sized from bytes_per_line because Xlib sets the row length, which may include padding.
  info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * 1080, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  // Marked for removal right after attaching: the segment lasts until its last user detaches, so
  // an aborted run leaves none behind. Linux still lets the X server attach by id afterwards.
  shmctl(info.shmid, IPC_RMID, nullptr);
  XShmAttach(dpy, &info);
  // Waits until the server has handled the attach, keeping it out of the first timed grab.
  XSync(dpy, False);
  for (auto _ : state) {
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), image, 0, 0, AllPlanes))
      state.SkipWithError("XShmGetImage failed");
  }
  XShmDetach(dpy, &info);
  shmdt(info.shmaddr);
  // XDestroyImage would free the data pointer, but this was shared memory, not heap memory, so it
  // is cleared first.
  image->data = nullptr;
  XDestroyImage(image);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_XShmGrabFullFrame)->Unit(benchmark::kMicrosecond);

void BM_CopyFrameIntoPool(benchmark::State& state) {
  virelant::media::BufferPool pool;
  // One whole frame at 4 bytes a pixel: 8,294,400 bytes.
  const std::vector<std::uint8_t> source(1920ull * 4 * 1080, 0x5A);
  for (auto _ : state) {
    // Taking the buffer and destroying it at the end of the round are timed along with the copy.
    auto buffer = pool.acquire(source.size());
    std::memcpy(buffer.data(), source.data(), source.size());
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_CopyFrameIntoPool)->Unit(benchmark::kMicrosecond);

// User plus system time over all threads of this process. The X server is a separate process, so
// its work is not in the CPU share.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_UnchangedScreenAt10Fps(benchmark::State& state) {
  if (!have_display(state)) return;
  namespace screen = virelant::platform::screen_capture;
  auto service = screen::x11_screen_capture_service();
  double cpu_share = 0;
  std::uint64_t samples_after_first = 0;
  for (auto _ : state) {
    // Declared before the stream, so it is destroyed after the stream whose callback refers to it.
    std::atomic<std::uint64_t> samples{0};
    screen::StreamConfiguration config;
    config.minimum_frame_interval = 100ms;
    auto stream = service->create_stream(screen::ContentFilter{service->main_display_id(), {}}, config,
                                         [](const std::string&) {});
    stream->add_stream_output([&](screen::SampleBuffer) { ++samples; });
    (void)stream->start_capture();
    std::this_thread::sleep_for(500ms);  // the first, whole frame
    // Samples up to here are subtracted later, so the first frame does not count as one delivered
    // while unchanged.
    const std::uint64_t before = samples.load();
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double cpu = process_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    samples_after_first = samples.load() - before;
    (void)stream->stop_capture();
    // For example, 0.06 s of CPU over 3 s of wall time gives 2 percent.
    cpu_share = 100.0 * cpu / wall;
  }
  state.counters["cpu_percent_of_core"] = cpu_share;
  state.counters["samples_while_unchanged"] = static_cast<double>(samples_after_first);
}
// One iteration already sleeps 3.5 s, and the counters would keep only the last iteration's
// figures anyway.
BENCHMARK(BM_UnchangedScreenAt10Fps)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
