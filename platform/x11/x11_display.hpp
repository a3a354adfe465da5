#pragma once
// A small RAII connection to an X display, shared by the X11 stand-ins
// (capture, displays, input, clipboard). Opening it also installs, once per
// process, error handlers that never end the process: Xlib's defaults call
// exit() on any protocol error or lost connection.
#include <X11/Xlib.h>

#include <cstdint>
#include <expected>
#include <string>

namespace virelant::platform::x11 {

class X11Display {
 public:
  // `name` null or empty: the DISPLAY environment variable.
  static std::expected<X11Display, std::string> open(const char* name = nullptr);

  X11Display() = default;
  X11Display(X11Display&& other) noexcept : display_(other.display_) { other.display_ = nullptr; }
  X11Display& operator=(X11Display&& other) noexcept;
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  ~X11Display();

  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }
  // True once the connection to the server was lost; every later call fails.
  bool connection_lost() const;

 private:
  explicit X11Display(Display* display) : display_(display) {}
  Display* display_ = nullptr;
};

// Collects protocol errors of the calls made on this thread while it lives.
// Xlib reports errors asynchronously: call sync() (XSync) before reading.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Flushes the requests, then reports whether any failed.
  bool sync_failed();
  unsigned char error_code() const { return error_code_; }

 private:
  friend int trap_error(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* previous_;
  unsigned char error_code_ = 0;
};

}  // namespace virelant::platform::x11
