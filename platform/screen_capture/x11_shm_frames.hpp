#pragma once
// The X11 capture's frames: shared-memory images the X server grabs into,
// the pool of released ones, and the pixel buffer that hands one out.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/screen_capture/screen_capture_service.hpp"
#include "platform/screen_capture/x11_capture_rect.hpp"
#include "platform/screen_capture/x11_pixel_store.hpp"

namespace virelant::platform::screen_capture::x11_capture {

// A shared-memory segment attached to the X server, with an image over it.
struct ShmImage {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;

  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { unmap(); }

  void release(Display* display);
  // Our side only: needs no X connection, so any thread may do it once the
  // server has let go of the segment.
  void unmap();
  std::uint8_t* bytes() const { return reinterpret_cast<std::uint8_t*>(image->data); }
  std::size_t stride() const { return static_cast<std::size_t>(image->bytes_per_line); }
};

// Maps a width x height image of `visual` and attaches it to the server.
std::expected<void, std::string> make_shm(Display* dpy, ShmImage& shm, Visual* visual, int depth, int width,
                                          int height);

// One frame's image, grabbed into by the X server. `sequence` names the
// frame whose content it holds (0: none known). The pointer is drawn over
// the screen last; `beneath` keeps the screen's own pixels of `pointer`, so
// that the frame can serve again as the screen it was taken from.
struct ShmFrame {
  ShmImage shm;
  std::uint64_t sequence = 0;
  Rect pointer;
  std::uint64_t pointer_image = 0;
  PixelStore beneath;
};

// Writes `pixels` (rows of r.w, back to back) into r of `frame`.
void put_pixels(ShmFrame& frame, const Rect& r, const std::uint32_t* pixels);

// Takes the pointer out of a frame: its screen pixels go back.
void remove_pointer(ShmFrame& frame);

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

}  // namespace virelant::platform::screen_capture::x11_capture
