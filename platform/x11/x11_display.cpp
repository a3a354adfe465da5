#include "platform/x11/x11_display.hpp"

#include <atomic>
#include <mutex>
#include <set>

namespace virelant::platform::x11 {

namespace {

thread_local ErrorTrap* current_trap = nullptr;

std::mutex lost_mutex;
std::set<Display*>& lost_displays() {
  static std::set<Display*> displays;
  return displays;
}

// Errors outside a trap are dropped: a window that vanished between two
// calls is ordinary on a live desktop.
int on_error(Display* display, XErrorEvent* event);

int on_io_error(Display*) { return 0; }

// Called instead of exit() when the connection is lost; Xlib then fails
// every later call on that display, which the owner notices.
void on_io_error_exit(Display* display, void*) {
  std::lock_guard lock(lost_mutex);
  lost_displays().insert(display);
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

int trap_error(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = current_trap; trap; trap = trap->previous_) {
    if (trap->display_ == display) {
      if (trap->error_code_ == 0) trap->error_code_ = event->error_code;
      return 0;
    }
  }
  return 0;
}

namespace {
int on_error(Display* display, XErrorEvent* event) { return trap_error(display, event); }
}  // namespace

std::expected<X11Display, std::string> X11Display::open(const char* name) {
  install_handlers_once();
  const char* effective = (name && *name) ? name : nullptr;
  Display* display = XOpenDisplay(effective);
  if (!display) {
    const char* shown = effective ? effective : XDisplayName(nullptr);
    return std::unexpected(std::string("cannot open X display \"") + (shown ? shown : "") + "\"");
  }
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  return X11Display(display);
}

X11Display& X11Display::operator=(X11Display&& other) noexcept {
  if (this != &other) {
    this->~X11Display();
    display_ = other.display_;
    other.display_ = nullptr;
  }
  return *this;
}

X11Display::~X11Display() {
  if (!display_) return;
  bool lost = false;
  {
    std::lock_guard lock(lost_mutex);
    lost = lost_displays().erase(display_) > 0;
  }
  // After a lost connection XCloseDisplay would only report the error again.
  if (!lost) XCloseDisplay(display_);
  display_ = nullptr;
}

bool X11Display::connection_lost() const {
  std::lock_guard lock(lost_mutex);
  return display_ && lost_displays().count(display_) > 0;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(current_trap) { current_trap = this; }

ErrorTrap::~ErrorTrap() { current_trap = previous_; }

bool ErrorTrap::sync_failed() {
  XSync(display_, False);
  return error_code_ != 0;
}

}  // namespace virelant::platform::x11
