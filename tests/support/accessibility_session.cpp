/*
 * Keeps a private session bus alive in a child process and points programs and bus calls at it.
 * start() reads the bus address from the child's output and stores it; session_program() and
 * gdbus() then pass that address to what they launch, so the test window and the command-line
 * calls meet on the same bus. The accessibility calls are gdbus commands whose exit status or
 * printed reply is interpreted here. Failures come back as an error text, false or nullopt.
 */
#include "tests/support/accessibility_session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

namespace virelant::testkit {

namespace {

constexpr std::string_view kWindowProgram = "virelant-test-text-window";

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The name must be followed by a space, so "entry 10 20 300 40" matches "entry" while "entryx 10
// 20 300 40" does not. The size test comes first to keep the index in range. Fewer than four
// numbers give nullopt.
std::optional<ScreenBox> parse_box(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
  std::istringstream in{std::string(line.substr(name.size()))};
  ScreenBox box;
  if (!(in >> box.x >> box.y >> box.width >> box.height)) return std::nullopt;
  return box;
}

// Nothing of the machine's own session reaches the test's: its bus, its
// accessibility bus, its runtime folder (the launcher's socket lands in the
// fresh HOME instead), a Wayland display.
void isolate(ChildOptions& options, const std::string& display) {
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                       "WAYLAND_DISPLAY",          "NO_AT_BRIDGE",       "GTK_MODULES"};
  options.set_env["DISPLAY"] = display;
  options.set_env["GSETTINGS_BACKEND"] = "memory";
  options.stdin_mode = StreamMode::null;
}

}  // namespace

std::optional<std::filesystem::path> text_window_binary() {
  // An empty variable counts as unset. A given path is returned as it stands, without the X_OK
  // check made below.
  if (const char* v = std::getenv("VIRELANT_TEXT_WINDOW_BIN"); v != nullptr && *v != '\0') return v;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto beside = self.parent_path() / kWindowProgram;
  if (::access(beside.c_str(), X_OK) != 0) return std::nullopt;
  return beside;
}

std::expected<AccessibilitySession, std::string> AccessibilitySession::start(const std::string& display) {
  for (const char* program : {"dbus-run-session", "gdbus"}) {
    if (!find_program(program)) return std::unexpected(std::string(program) + " is missing");
  }
  ChildOptions options;
  options.program = "dbus-run-session";
  // The address exists only inside the new session, so a shell there prints it. The exec then
  // makes sleep the program dbus-run-session waits for, which keeps the bus up for at most an
  // hour.
  options.args = {"--", "sh", "-c", "echo \"bus $DBUS_SESSION_BUS_ADDRESS\"; exec sleep 3600"};
  isolate(options, display);
  auto child = ChildProcess::start(std::move(options));
  if (!child) return std::unexpected(child.error());
  AccessibilitySession session(std::move(*child), display);
  auto bus =
      session.session_.wait_for_stdout_line([](std::string_view l) { return l.starts_with("bus "); }, 30s);
  if (!bus) return std::unexpected("no session bus: " + joined(session.session_.stderr_lines()));
  session.bus_address_ = bus->substr(4);
  return session;
}

ChildOptions AccessibilitySession::session_program(std::string program) const {
  ChildOptions options;
  options.program = std::move(program);
  isolate(options, display_);
  // isolate() also lists this name in unset_env, so the session depends on set_env taking effect
  // over it.
  options.set_env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  return options;
}

std::expected<TextWindow, std::string> AccessibilitySession::show_text_window() const {
  const auto binary = text_window_binary();
  if (!binary) return std::unexpected(std::string(kWindowProgram) + " is missing");
  auto child = ChildProcess::start(session_program(binary->string()));
  if (!child) return std::unexpected(child.error());
  TextWindow window{std::move(*child), {}, {}, {}};
  // Boxes may come in any order before "ready"; other lines are ignored, and a field never
  // reported keeps its zero box. The 30 seconds apply to each line, not to the whole start.
  for (;;) {
    auto line = window.process.next_stdout_line(30s);
    if (!line)
      return std::unexpected("the text window never became ready: " + joined(window.process.stderr_lines()));
    if (*line == "ready") return window;
    if (auto box = parse_box(*line, "entry")) window.entry = *box;
    if (auto box = parse_box(*line, "text")) window.text = *box;
    if (auto box = parse_box(*line, "password")) window.password = *box;
  }
}

std::expected<CommandResult, std::string> AccessibilitySession::gdbus(std::vector<std::string> args) const {
  // Going through env sets the address for this one command and leaves the test program's own
  // environment alone.
  std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "gdbus"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(std::move(argv), 10s);
}

bool AccessibilitySession::set_enabled(bool on) const {
  // Properties.Set takes a variant, which gdbus writes in angle brackets.
  auto r = gdbus({"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                  "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                  on ? "<true>" : "<false>"});
  return r && r->ok();
}

bool AccessibilitySession::launcher_running() const {
  // The question goes to the bus itself, so asking does not start the launcher as a call to
  // org.a11y.Bus would.
  auto r = gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"});
  return r && r->ok() && r->out.find("true") != std::string::npos;
}

std::optional<std::string> AccessibilitySession::accessibility_bus_address() const {
  // ('unix:path=...,guid=...',)
  auto r = gdbus({"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                  "org.a11y.Bus.GetAddress"});
  if (!r || !r->ok()) return std::nullopt;
  // Takes what lies between the first and last quote: in ('unix:path=/x,guid=1',) they are at 1
  // and 21, giving 19 characters from 2. A single quote makes both positions equal and yields
  // nullopt.
  const auto open = r->out.find('\'');
  const auto close = r->out.rfind('\'');
  if (open == std::string::npos || close <= open) return std::nullopt;
  return r->out.substr(open + 1, close - open - 1);
}

}  // namespace virelant::testkit
