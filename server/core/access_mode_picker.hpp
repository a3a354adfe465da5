#pragma once
// The terminal picker shown when the agent runs by hand and nothing fixes the
// access mode: two options, arrow keys, Enter, Ctrl+C.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/access_mode.hpp"

namespace virelant {

namespace access_mode_picker {

enum class Key { Up, Down, Enter, CtrlC, Other };

// Decodes raw-mode terminal bytes into keys. Escape sequences (cursor keys in
// normal and application mode, other CSI/SS3 sequences) are one key each; a
// UTF-8 character is one key. `incomplete` tells whether the input ended
// in the middle of an escape sequence whose rest may still arrive; those
// trailing bytes are left unconsumed (`consumed` says how many were used).
struct Decoded {
  std::vector<Key> keys;
  std::size_t consumed = 0;
  bool incomplete = false;
};
Decoded decode_keys(std::string_view bytes);

struct Option {
  std::string_view label;
  AccessMode mode;
};
inline constexpr std::array<Option, 2> kOptions = {{
    {"My devices via Tailscale (recommended)", AccessMode::Tailscale},
    {"Same Network", AccessMode::SameNetwork},
}};

inline constexpr std::string_view kTailscaleMissing = "Tailscale was not detected. Is Tailscale running?";
inline constexpr std::string_view kSameNetworkMissing =
    "No local network detected. Are you connected to Wi-Fi?";

// The picker's state and its reaction to one key.
class PickerModel {
 public:
  explicit PickerModel(const DetectedIps& detected);

  struct Step {
    enum Kind { Redraw, Chosen, Cancelled } kind = Redraw;
    AccessMode mode = AccessMode::Local;  // for Chosen
  };
  Step press(Key key);

  std::size_t selected() const { return selected_; }
  bool available(std::size_t position) const { return available_[position]; }
  const std::optional<std::string_view>& warning() const { return warning_; }

 private:
  std::array<bool, 2> available_{};
  std::size_t selected_ = 0;
  std::optional<std::string_view> warning_;
};

// The 12-line screen: the first drawing starts with erase-below, every later
// one moves the cursor up 12 lines first.
std::string render_screen(const PickerModel& model, bool first_drawing);

// Runs the picker on a terminal: raw mode on `in_fd`, output to `out_fd`.
// Ctrl+C prints "Cancelled." and answers exit status 0; so does `stop_fd`
// becoming readable (the agent was asked to stop), without the text;
// terminal failures answer status 1 with a message. The terminal is restored
// on every path.
std::expected<AccessMode, AccessModePickerExit> run_on_terminal(int in_fd, int out_fd,
                                                                const DetectedIps& detected,
                                                                int stop_fd = -1);

}  // namespace access_mode_picker

// The picker on standard input and output. Never answers Local.
std::expected<AccessMode, AccessModePickerExit> run_access_mode_picker(const DetectedIps& detected,
                                                                       int stop_fd = -1);

}  // namespace virelant
