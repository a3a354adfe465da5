// screencapture: our stand-in for the macOS screenshot tool, with the one
// command line the agent uses: `screencapture -x -t jpg FILE`. It grabs the
// main monitor of the X display named by DISPLAY through MIT-SHM and writes
// it as a JPEG. FILE "/dev/fd/N" is the inherited descriptor N, written from
// its start (the agent passes an anonymous file that way, so the screen
// never gets a name on disk); any other file is created with mode 0600 and
// never through a link.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/displays/x11_monitors.hpp"
#include "platform/x11/x11_display.hpp"

namespace {

constexpr int kQuality = 85;

int usage() {
  std::fputs("usage: screencapture [-x] [-t jpg] file\n", stderr);
  return 1;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

bool write_all(int fd, const unsigned char* data, unsigned long size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<unsigned long>(n);
  }
  return true;
}

// N of "/dev/fd/N" when that descriptor is open here.
std::optional<int> inherited_fd(std::string_view file) {
  constexpr std::string_view kPrefix = "/dev/fd/";
  if (!file.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = file.substr(kPrefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size() || fd < 3 || fcntl(fd, F_GETFD) < 0)
    return std::nullopt;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-x") continue;
    if (arg == "-t") {
      if (++i >= argc) return usage();
      const std::string_view format = argv[i];
      if (format != "jpg" && format != "jpeg") return fail("screencapture: only the jpg format is supported");
      continue;
    }
    if (arg.starts_with("-") || !file.empty()) return usage();
    file = arg;
  }
  if (file.empty()) return usage();

  auto opened = virelant::platform::x11::X11Display::open();
  if (!opened) return fail("could not create image from display: " + opened.error());
  Display* dpy = opened->get();
  if (!XShmQueryExtension(dpy)) return fail("could not create image from display: no MIT-SHM");
  const int screen = DefaultScreen(dpy);
  const auto monitors = virelant::platform::displays::query_x11_monitors(dpy);
  const auto main_id = virelant::platform::displays::main_monitor_id(monitors);
  const auto it =
      std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.id == main_id; });
  if (it == monitors.end()) return fail("could not create image from display");
  const int x = std::max(it->x, 0), y = std::max(it->y, 0);
  const int width = std::min(static_cast<int>(it->width), DisplayWidth(dpy, screen) - x);
  const int height = std::min(static_cast<int>(it->height), DisplayHeight(dpy, screen) - y);
  if (width <= 0 || height <= 0) return fail("could not create image from display");

  XShmSegmentInfo info{};
  XImage* image =
      XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                      ZPixmap, nullptr, &info, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!image) return fail("could not create image from display");
  info.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
  if (info.shmid < 0)
    return fail(std::string("could not create image from display: ") + std::strerror(errno));
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (info.shmaddr == reinterpret_cast<char*>(-1)) return fail("could not create image from display");
  info.readOnly = False;
  bool ok = false;
  {
    virelant::platform::x11::ErrorTrap trap(dpy);
    XShmAttach(dpy, &info);
    ok = !trap.sync_failed() && XShmGetImage(dpy, DefaultRootWindow(dpy), image, x, y, AllPlanes);
  }
  if (!ok || image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000) {
    return fail("could not create image from display");
  }

  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  if (!tj || tjCompress2(tj, reinterpret_cast<unsigned char*>(image->data), width, image->bytes_per_line,
                         height, TJPF_BGRX, &jpeg, &jpeg_size, TJSAMP_420, kQuality, 0) != 0) {
    return fail(std::string("could not encode image: ") + tjGetErrorStr2(tj));
  }
  XShmDetach(dpy, &info);
  shmdt(info.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);

  const auto inherited = inherited_fd(file);
  const int fd = inherited ? *inherited
                           : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("could not write " + file + ": " + std::strerror(errno));
  const bool ready = !inherited || (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
  const bool written = ready && write_all(fd, jpeg, jpeg_size);
  const bool closed = close(fd) == 0;
  tjFree(jpeg);
  tjDestroy(tj);
  if (!written || !closed) return fail("could not write " + file + ": " + std::strerror(errno));
  return 0;
}
