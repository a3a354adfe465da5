/*
 * Shows the two-option access picker on a terminal and turns raw key bytes into a chosen mode or
 * an exit. Each round waits for input, appends it to a pending buffer, decodes whole keys from it
 * and passes them one by one to the model, which either asks for a redraw or ends the loop.
 * Decoding, model and rendering do no I/O; the run function does it all and owns the terminal
 * state. Raw mode must be on before the first drawing and off again before the closing text is
 * written.
 */
#include "server/core/access_mode_picker.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace virelant {
namespace access_mode_picker {
namespace {

constexpr std::string_view kBoldCyan = "\x1b[1;36m";
constexpr std::string_view kDarkGrey = "\x1b[90m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// The two must stay paired: an exit that skipped kShowCursor would leave the user's shell without
// a visible cursor.
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// How long the rest of an escape sequence may take to arrive before a lone
// ESC counts as the Escape key.
constexpr int kEscapeRestMs = 50;

// The closing reset ends every active attribute, so styled pieces are joined side by side and not
// nested.
std::string styled(std::string_view style, std::string_view text) {
  std::string out(style);
  out += text;
  out += kReset;
  return out;
}

// Reads the length from the lead byte's high bits: 0xE2 & 0xF0 is 0xE0, so three bytes. The result
// is at least 1, which keeps decode_keys moving forward on malformed input.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a stray byte is a key of its own
}

// Best effort: a terminal that stops taking output shows up as a read failure.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string system_error_text(int error) { return std::strerror(error); }

// Holds the terminal settings for one picker run. `active_` is true only between a successful
// enable() and the next disable(), so the destructor restores on returns that did not do it
// themselves. The descriptor is borrowed and stays open.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would carry its own `active_` and restore the settings a second time.
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Errno on failure, 0 on success.
  int enable() {
    if (::tcgetattr(fd_, &saved_) != 0) return errno;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    // TCSANOW applies at once and, unlike TCSAFLUSH, does not discard input that is still unread.
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return errno;
    active_ = true;
    return 0;
  }
  int disable() {
    if (!active_) return 0;
    // Cleared before the call, so a failed restore is reported once and not tried again by the
    // destructor.
    active_ = false;
    if (::tcsetattr(fd_, TCSANOW, &saved_) != 0) return errno;
    return 0;
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

// Goes through the bytes with `i` at the start of the current key and moves it only once that key
// is whole. Breaking out early therefore leaves `consumed` at the start of the unfinished one:
// "q", ESC, "[1;" gives one Other, consumed 1, incomplete.
Decoded decode_keys(std::string_view bytes) {
  Decoded decoded;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Raw mode turns off signal keys, so Ctrl+C arrives as this byte and not as SIGINT.
    if (byte == 0x03) {
      decoded.keys.push_back(Key::CtrlC);
      ++i;
    } else if (byte == '\r' || byte == '\n') {
      // Raw mode also stops the CR to LF translation, so Enter normally arrives as '\r'. "\r\n"
      // counts as two presses.
      decoded.keys.push_back(Key::Enter);
      ++i;
    } else if (byte == 0x1b) {
      if (i + 1 >= bytes.size()) {
        decoded.incomplete = true;
        break;
      }
      const char kind = bytes[i + 1];
      if (kind == '[') {
        // CSI: parameter and intermediate bytes, then one final byte.
        std::size_t j = i + 2;
        // For ESC "[1;2A" this skips '1', ';' and '2' and stops at 'A', so an arrow with modifiers
        // still moves the selection.
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
               static_cast<unsigned char>(bytes[j]) <= 0x3F) {
          ++j;
        }
        if (j >= bytes.size()) {
          decoded.incomplete = true;
          break;
        }
        const char final_byte = bytes[j];
        decoded.keys.push_back(final_byte == 'A' ? Key::Up : final_byte == 'B' ? Key::Down : Key::Other);
        i = j + 1;
      } else if (kind == 'O') {
        if (i + 2 >= bytes.size()) {
          decoded.incomplete = true;
          break;
        }
        const char final_byte = bytes[i + 2];
        decoded.keys.push_back(final_byte == 'A' ? Key::Up : final_byte == 'B' ? Key::Down : Key::Other);
        i += 3;
      } else {
        // ESC before a character is that character with Alt.
        const std::size_t length = 1 + utf8_length(static_cast<unsigned char>(kind));
        // `length` includes the ESC: Alt with a two-byte character needs three bytes.
        if (i + length > bytes.size()) {
          decoded.incomplete = true;
          break;
        }
        decoded.keys.push_back(Key::Other);
        i += length;
      }
    } else {
      const std::size_t length = utf8_length(byte);
      if (i + length > bytes.size()) {
        decoded.incomplete = true;
        break;
      }
      decoded.keys.push_back(Key::Other);
      i += length;
    }
  }
  decoded.consumed = i;
  return decoded;
}

// Index 0 is Tailscale and 1 Same Network, matching kOptions. With neither address the selection
// starts at 1, and Enter there only warns.
PickerModel::PickerModel(const DetectedIps& detected)
    : available_{detected.tailscale.has_value(), detected.same_network.has_value()},
      selected_(detected.tailscale ? 0 : 1) {}

// The default Step is Redraw, so `return {}` means "draw again", even when the key changed
// nothing.
PickerModel::Step PickerModel::press(Key key) {
  switch (key) {
    // Assigning fixed positions instead of stepping prevents wrapping, but holds only while there
    // are two options.
    case Key::Up:
      selected_ = 0;
      warning_.reset();
      return {};
    case Key::Down:
      selected_ = 1;
      warning_.reset();
      return {};
    case Key::Enter:
      if (available_[selected_]) return {Step::Chosen, kOptions[selected_].mode};
      warning_ = selected_ == 0 ? kTailscaleMissing : kSameNetworkMissing;
      return {};
    case Key::CtrlC:
      return {Step::Cancelled};
    case Key::Other:
      warning_.reset();
      return {};
  }
  return {};
}

// The line count must stay 12 in every state, since a redraw moves up exactly that far: 4 heading
// lines, 2 options, 5 lines of blanks and hints, 1 for the warning.
std::string render_screen(const PickerModel& model, bool first_drawing) {
  std::vector<std::string> lines;
  lines.reserve(12);
  lines.push_back("  " + styled(kBoldCyan, "Virelant"));
  lines.emplace_back();
  lines.emplace_back("  How do you want to connect?");
  lines.emplace_back();
  for (std::size_t position = 0; position < kOptions.size(); ++position) {
    const std::string_view label = kOptions[position].label;
    const bool available = model.available(position);
    std::string line;
    if (position == model.selected()) {
      line = "  " + styled(kBoldCyan, ">") + " ";
      line += available ? styled(kBoldCyan, label) : styled(kDarkGrey, label);
    } else {
      line = "    ";
      line += label;
    }
    if (!available) line += " " + styled(kDarkGrey, "(not detected)");
    lines.push_back(std::move(line));
  }
  lines.emplace_back();
  lines.push_back("  " +
                  styled(kDarkGrey, "Tailscale is recommended for private access from your own devices."));
  lines.push_back("  " +
                  styled(kDarkGrey, "Same Network allows devices on the same Wi-Fi/network to connect."));
  lines.emplace_back();
  lines.push_back("  " + styled(kDarkGrey, "Use ↑/↓ to choose, Enter to continue, Ctrl+C to cancel."));
  if (const auto& warning = model.warning()) {
    lines.push_back("  " + styled(kRed, "! " + std::string(*warning)));
  } else {
    // An empty line keeps the count and wipes a warning drawn earlier.
    lines.emplace_back();
  }

  std::string screen(first_drawing ? "\x1b[J" : "\x1b[12A");
  for (const auto& line : lines) {
    // In raw mode '\n' only moves down, so each line first returns to column 1 and erases what was
    // there.
    screen += "\x1b[1G\x1b[2K";
    screen += line;
    screen += '\n';
  }
  return screen;
}

std::expected<AccessMode, AccessModePickerExit> run_on_terminal(int in_fd, int out_fd,
                                                                const DetectedIps& detected, int stop_fd) {
  PickerModel model(detected);
  RawMode raw_mode(in_fd);
  if (const int error = raw_mode.enable(); error != 0) {
    return std::unexpected(AccessModePickerExit{1, "failed to enable raw mode: " + system_error_text(error)});
  }
  write_all(out_fd, kHideCursor);
  write_all(out_fd, render_screen(model, true));

  // Leaves the terminal as it was; answers an error text when it cannot.
  auto restore = [&]() -> std::optional<std::string> {
    // Comes first so that the cursor returns even when the settings cannot be restored.
    write_all(out_fd, kShowCursor);
    if (const int error = raw_mode.disable(); error != 0) {
      return "failed to disable raw mode: " + system_error_text(error);
    }
    return std::nullopt;
  };

  // Acts on one key; answers the picker's result when the key ends it.
  auto handle = [&](Key key) -> std::optional<std::expected<AccessMode, AccessModePickerExit>> {
    const auto step = model.press(key);
    if (step.kind == PickerModel::Step::Redraw) {
      write_all(out_fd, render_screen(model, false));
      return std::nullopt;
    }
    // Restoring before the closing text turns output processing back on, so its newlines return to
    // column 1 again.
    if (auto failure = restore()) return std::unexpected(AccessModePickerExit{1, std::move(*failure)});
    if (step.kind == PickerModel::Step::Chosen) {
      write_all(out_fd, "\n");
      return step.mode;
    }
    write_all(out_fd, "\nCancelled.\n");
    return std::unexpected(AccessModePickerExit{0, ""});
  };

  // Keeps the start of a split sequence between reads.
  std::string pending;
  char buffer[256];
  while (true) {
    // A key, or the stop that a signal asked for.
    pollfd waits[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(waits, stop_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      // Saved before restore(), whose own calls may overwrite errno.
      const std::string reason = system_error_text(errno);
      restore();
      return std::unexpected(AccessModePickerExit{1, "failed to read event: " + reason});
    }
    // Checked before the keys, so a stop wins when both are ready.
    if (stop_fd >= 0 && (waits[1].revents & POLLIN) != 0) {
      if (auto failure = restore()) return std::unexpected(AccessModePickerExit{1, std::move(*failure)});
      write_all(out_fd, "\n");
      return std::unexpected(AccessModePickerExit{0, ""});
    }
    // Also covers an interrupted poll, where `revents` still holds its initial 0.
    if (waits[0].revents == 0) continue;
    const ssize_t got = ::read(in_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const std::string reason = got == 0 ? "end of input" : system_error_text(errno);
      restore();
      return std::unexpected(AccessModePickerExit{1, "failed to read event: " + reason});
    }
    pending.append(buffer, static_cast<std::size_t>(got));

    const Decoded decoded = decode_keys(pending);
    pending.erase(0, decoded.consumed);
    for (const Key key : decoded.keys) {
      // Keys after the one that ends the picker are dropped.
      if (auto result = handle(key)) return std::move(*result);
    }
    if (!decoded.incomplete) continue;
    // An unfinished sequence: give its rest a moment to arrive.
    pollfd poll_fd{in_fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&poll_fd, 1, kEscapeRestMs);
    } while (ready < 0 && errno == EINTR);
    // The main loop reads the rest and decodes it together with `pending`.
    if (ready > 0) continue;
    pending.clear();  // nothing followed: the lone prefix is a key of its own
    if (auto result = handle(Key::Other)) return std::move(*result);
  }
}

}  // namespace access_mode_picker

std::expected<AccessMode, AccessModePickerExit> run_access_mode_picker(const DetectedIps& detected,
                                                                       int stop_fd) {
  return access_mode_picker::run_on_terminal(STDIN_FILENO, STDOUT_FILENO, detected, stop_fd);
}

}  // namespace virelant
