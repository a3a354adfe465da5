// A desktop session with the accessibility bus on a test's X display: a
// session bus (dbus-run-session), the accessibility bus launcher that the
// bus starts on demand, with its switch kept in memory (never in the user's
// settings), and the test window of text fields (virelant-test-text-window).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/child_process.hpp"

namespace virelant::testkit {

// A rectangle in root window pixels.
struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // Inside, far edges included.
  bool contains(double px, double py) const {
    return px >= x && py >= y && px <= x + width && py <= y + height;
  }
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// The window program: VIRELANT_TEXT_WINDOW_BIN, else beside the running
// test program; nullopt when neither exists.
std::optional<std::filesystem::path> text_window_binary();

// The window of text fields, running in a session until dropped.
struct TextWindow {
  ChildProcess process;
  ScreenBox entry;     // the one-line entry
  ScreenBox text;      // the multi-line text view
  ScreenBox password;  // the password entry
};

class AccessibilitySession {
 public:
  // The session's bus only: nothing of the accessibility bus runs until
  // set_enabled() starts the launcher.
  static std::expected<AccessibilitySession, std::string> start(const std::string& display);

  const std::string& bus_address() const { return bus_address_; }

  // Turns the session's accessibility switch on or off (the first call
  // starts the launcher through the bus); false when that failed.
  bool set_enabled(bool on) const;
  // The launcher owns its name on the session bus.
  bool launcher_running() const;
  // The accessibility bus's address, as the launcher gives it.
  std::optional<std::string> accessibility_bus_address() const;

  // A program of the session: on its display and bus, with nothing of the
  // machine's own session.
  ChildOptions session_program(std::string program) const;

  // Shows the window of text fields on the session's display, once it has
  // told where its fields are.
  std::expected<TextWindow, std::string> show_text_window() const;

 private:
  AccessibilitySession(ChildProcess session, std::string display)
      : session_(std::move(session)), display_(std::move(display)) {}
  std::expected<CommandResult, std::string> gdbus(std::vector<std::string> args) const;

  ChildProcess session_;
  std::string display_;
  std::string bus_address_;
};

}  // namespace virelant::testkit
