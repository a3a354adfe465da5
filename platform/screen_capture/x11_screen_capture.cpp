// The X11 screen capture service: displays and windows of the X display, and its streams.
#include <X11/Xlib.h>

#include <mutex>

#include "platform/displays/x11_monitors.hpp"
#include "platform/screen_capture/screen_capture_service.hpp"
#include "platform/screen_capture/x11_screen_stream.hpp"
#include "platform/x11/x11_display.hpp"

namespace virelant::platform::screen_capture {

namespace {

// Answers the queries over one connection, opened on first need and guarded by mutex_. Streams are
// built without it.
class X11ScreenCaptureService final : public ScreenCaptureService {
 public:
  bool preflight_screen_capture_access() override {
    std::lock_guard lock(mutex_);
    return ensure().has_value();
  }

  std::expected<ShareableContent, std::string> shareable_content() override {
    std::lock_guard lock(mutex_);
    auto dpy = ensure();
    if (!dpy) return std::unexpected(dpy.error());
    ShareableContent content;
    for (const auto& m : displays::query_x11_monitors(*dpy)) {
      content.displays.push_back({m.id, m.width, m.height});
    }
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Window ids are narrowed to 32 bits for the content list. The countdown tests before it
    // decrements, so an unsigned count of 0 runs no pass.
    if (XQueryTree(*dpy, DefaultRootWindow(*dpy), &root_return, &parent, &children, &count)) {
      // XQueryTree lists bottom to top; the content lists front to back.
      for (unsigned i = count; i-- > 0;) content.windows.push_back({static_cast<std::uint32_t>(children[i])});
      if (children) XFree(children);
    }
    // Checked after the queries, so that a list cut short by a dying connection is not returned as
    // complete. Resetting display_ makes the next call open a new one.
    if (display_.connection_lost()) {
      display_ = x11::X11Display();
      return std::unexpected(std::string("the connection to the X display was lost"));
    }
    return content;
  }

  std::uint32_t main_display_id() override {
    std::lock_guard lock(mutex_);
    auto dpy = ensure();
    // 0 stands for a display that could not be opened.
    if (!dpy) return 0;
    return displays::main_monitor_id(displays::query_x11_monitors(*dpy));
  }

  // Takes no lock because it touches neither display_ nor any other member.
  std::unique_ptr<ScreenStream> create_stream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              StreamErrorHandler on_error) override {
    return std::make_unique<x11_capture::X11ScreenStream>(filter, configuration, std::move(on_error));
  }

 private:
  // The caller must hold mutex_. The returned pointer is still owned by display_ and is good only
  // until that is replaced, so callers use it under the same lock.
  std::expected<Display*, std::string> ensure() {
    if (display_ && display_.connection_lost()) display_ = x11::X11Display();
    if (!display_) {
      auto opened = x11::X11Display::open();
      if (!opened) return std::unexpected(opened.error());
      display_ = std::move(*opened);
    }
    return display_.get();
  }

  std::mutex mutex_;
  x11::X11Display display_;
};

}  // namespace

// Each call makes a separate service with its own mutex and connection.
std::shared_ptr<ScreenCaptureService> x11_screen_capture_service() {
  return std::make_shared<X11ScreenCaptureService>();
}

}  // namespace virelant::platform::screen_capture
