// The pointer's image fetched with XCB on a thread of its own, clipped to what a frame can show.
#include "platform/screen_capture/x11_cursor_images.hpp"

#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace virelant::platform::screen_capture::x11_capture {

std::expected<void, std::string> CursorImages::start(const std::string& display, int reach_x, int reach_y,
                                                     std::function<void()> ready) {
  // A restart first joins the old thread: assigning to a std::thread that is still joinable would
  // end the process.
  stop();
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // xcb_connect reports failure through the connection object, which has to be released with
  // xcb_disconnect even then.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(
        std::string("could not open a second connection to the X display for the pointer"));
  }
  // XFixes answers nothing before the version is asked.
  xcb_xfixes_query_version_reply_t* version =
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
  if (!version) {
    xcb_disconnect(c);
    return std::unexpected(std::string("the X server has no XFIXES extension"));
  }
  std::free(version);
  // Set only after both checks pass: stop() takes a null connection_ to mean there is nothing to
  // end.
  connection_ = c;
  reach_x_ = std::max(reach_x, 0);
  reach_y_ = std::max(reach_y, 0);
  ready_ = std::move(ready);
  stopping_ = false;
  // One ahead of fetched_, so run() fetches at once without a refresh().
  wanted_ = 1;
  fetched_ = 0;
  newest_.reset();
  thread_ = std::thread([this] { run(); });
  return {};
}

void CursorImages::stop() {
  if (!connection_) return;
  {
    // Changing the flag under the lock keeps the thread from testing its condition just before and
    // then sleeping through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A fetch of a huge image may be under way: its read ends here.
  ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
  // The thread reads from connection_, so it must have ended before the disconnect frees it.
  if (thread_.joinable()) thread_.join();
  xcb_disconnect(connection_);
  connection_ = nullptr;
  newest_.reset();
}

void CursorImages::refresh() {
  {
    std::lock_guard lock(mutex_);
    // A count instead of a flag, so requests made during a fetch are not lost. If wanted_ goes
    // from 1 to 3 while request 1 is served, fetched_ becomes 1 and a single further fetch covers
    // both.
    ++wanted_;
  }
  changed_.notify_all();
}

std::shared_ptr<const CursorImage> CursorImages::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(newest_, nullptr);
}

void CursorImages::wait_first(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A refused fetch also advances fetched_, so this can return with no image to take.
  changed_.wait_for(lock, timeout, [&] { return stopping_ || fetched_ > 0; });
}

void CursorImages::run() {
  for (;;) {
    std::uint64_t asked = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || wanted_ > fetched_; });
      if (stopping_) return;
      asked = wanted_;
    }
    // Shape changes that come during a fetch are answered by one more.
    std::shared_ptr<CursorImage> image = fetch();
    const bool got = image != nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      fetched_ = asked;
      // Refused (as when the client that made the cursor is gone and the
      // server has the SECURITY extension): the pointer keeps its image.
      if (got) newest_ = std::move(image);
    }
    changed_.notify_all();
    // Called without the lock, so the callback can itself call take() or refresh(), which lock the
    // same mutex.
    if (got && ready_) ready_();
  }
}

std::shared_ptr<CursorImage> CursorImages::fetch() {
  xcb_generic_error_t* error = nullptr;
  xcb_xfixes_get_cursor_image_reply_t* reply =
      xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), &error);
  std::free(error);
  if (!reply) return nullptr;
  const int width = reply->width, height = reply->height;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
  const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply));
  std::shared_ptr<CursorImage> image;
  // If the pixel count does not match the stated size, image stays null and run() treats it like a
  // refused fetch.
  if (count == static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    // Keeps the hot spot's column and reach_x_ columns on either side, within the image. With
    // width 8192, xhot 0 and reach 1919, x0 is 0 and x1 is 1920.
    const int x0 = std::clamp(reply->xhot - reach_x_, 0, width),
              x1 = std::clamp(reply->xhot + reach_x_ + 1, 0, width);
    const int y0 = std::clamp(reply->yhot - reach_y_, 0, height),
              y1 = std::clamp(reply->yhot + reach_y_ + 1, 0, height);
    image = std::make_shared<CursorImage>();
    image->width = x1 - x0;
    image->height = y1 - y0;
    image->xhot = reply->xhot - x0;
    image->yhot = reply->yhot - y0;
    const std::size_t row = static_cast<std::size_t>(image->width);
    // Null here means no memory or nothing left after clipping. The image is still delivered, but
    // with zero size, which PointerOverlay::refresh takes as no pointer to draw.
    if (std::uint32_t* to = image->pixels.resize(row * static_cast<std::size_t>(image->height))) {
      for (int y = y0; y < y1; ++y) {
        std::memcpy(to + static_cast<std::size_t>(y - y0) * row,
                    pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x0, row * 4);
      }
    } else {
      image->width = image->height = 0;
    }
  }
  std::free(reply);
  return image;
}

}  // namespace virelant::platform::screen_capture::x11_capture
