#pragma once
// The pointer's image for the X11 capture, fetched off the capture thread on
// a connection of its own, and only the part of it that a frame can show.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/screen_capture/x11_pixel_store.hpp"

struct xcb_connection_t;

namespace virelant::platform::screen_capture::x11_capture {

// Premultiplied ARGB, `width` pixels a row; the hot spot in its coordinates.
struct CursorImage {
  int width = 0, height = 0;
  int xhot = 0, yhot = 0;
  PixelStore pixels;
};

// Any client may set a pointer as large as the X server allows (8192x8192
// ARGB: 256 MiB on the wire). Its transfer never holds up a grab: the image
// is read by a thread of its own (XCB: 32-bit pixels as they come, where
// Xlib widens each to a long), and what lies farther from the hot spot than
// a frame can show is dropped at once. While a fetch runs, the frames keep
// the image they had.
class CursorImages {
 public:
  CursorImages() = default;
  CursorImages(const CursorImages&) = delete;
  CursorImages& operator=(const CursorImages&) = delete;
  ~CursorImages() { stop(); }

  // Connects to `display` and fetches the image at once. Pixels more than
  // `reach_x` columns or `reach_y` rows from the hot spot are dropped.
  // `ready` is called on the fetch thread whenever an image was fetched.
  std::expected<void, std::string> start(const std::string& display, int reach_x, int reach_y,
                                         std::function<void()> ready);
  void stop();

  // The pointer's shape changed: fetch its image again.
  void refresh();
  // The newest image fetched since the last call; null when none.
  std::shared_ptr<const CursorImage> take();
  // Waits at most `timeout` for the first fetch to end.
  void wait_first(std::chrono::milliseconds timeout);

 private:
  void run();
  std::shared_ptr<CursorImage> fetch();

  xcb_connection_t* connection_ = nullptr;
  int reach_x_ = 0, reach_y_ = 0;
  std::function<void()> ready_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t wanted_ = 0, fetched_ = 0;
  std::shared_ptr<const CursorImage> newest_;
};

}  // namespace virelant::platform::screen_capture::x11_capture
