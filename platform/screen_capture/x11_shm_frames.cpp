// The X11 capture's shared-memory images: mapping, attaching, letting go.
#include "platform/screen_capture/x11_shm_frames.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "platform/x11/x11_display.hpp"

namespace virelant::platform::screen_capture::x11_capture {

// The detach request needs a live connection. With `attached` already false the display is not
// used, so a caller that lost the connection clears the flag first.
void ShmImage::release(Display* display) {
  if (attached) XShmDetach(display, &info);
  attached = false;
  unmap();
}

void ShmImage::unmap() {
  if (image) {
    image->data = nullptr;
    XDestroyImage(image);
    image = nullptr;
  }
  if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  info = {};
}

// On failure `shm` keeps what was made so far, for release() or unmap() to clean up. `attached` is
// set last, so a half-made image is not detached from the server.
std::expected<void, std::string> make_shm(Display* dpy, ShmImage& shm, Visual* visual, int depth, int width,
                                          int height) {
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
  // XShmAttach only queues a request. Waiting for the server's answer shows whether it failed, and
  // makes sure the server has attached before the segment is marked for removal.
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

// `pixels` is packed, r.w to a row: with r.w 24, row 2 starts at pixel 48. Nothing is clipped, so
// `r` must lie inside the frame.
void put_pixels(ShmFrame& frame, const Rect& r, const std::uint32_t* pixels) {
  const std::size_t stride = frame.shm.stride();
  for (int y = 0; y < r.h; ++y) {
    std::memcpy(
        frame.shm.bytes() + static_cast<std::size_t>(r.y + y) * stride + static_cast<std::size_t>(r.x) * 4,
        pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(r.w),
        static_cast<std::size_t>(r.w) * 4);
  }
}

// A width of 0 means that no pointer is drawn, so a second call changes nothing.
void remove_pointer(ShmFrame& frame) {
  if (frame.pointer.w > 0) put_pixels(frame, frame.pointer, frame.beneath.data());
  frame.pointer = {};
}

}  // namespace virelant::platform::screen_capture::x11_capture
