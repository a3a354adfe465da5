#pragma once
// The event synthesiser behind the native input back end: posts pointer,
// button, scroll and key events into the local input stream. On Linux it is
// XTest on the X display; tests use the fake, which records them.
//
// Marking: every event posted here must be recognisable as ours by the Block
// Target Input tap. XTest events cannot carry user data; they always come from
// the server's "XTEST" slave devices, so the tap recognises ours by source
// device. kInjectedEventMarker is the one value both sides agree on where an
// event field can carry it (the fake records it on every event).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace virelant::platform::input {

inline constexpr std::uint64_t kInjectedEventMarker = 0x5649524c414e5431ull;  // "VIRLANT1"

enum class SynthButton { Left, Right, Middle };
enum class Direction { Press, Release, Click };
enum class ScrollAxis { Vertical, Horizontal };

// Keys with a fixed meaning whatever the layout.
enum class NamedKey {
  Return,
  Tab,
  Space,
  Backspace,
  Escape,
  Command,
  Shift,
  CapsLock,
  Option,
  Control,
  Function,
  Help,
  Home,
  PageUp,
  ForwardDelete,
  End,
  PageDown,
  LeftArrow,
  RightArrow,
  DownArrow,
  UpArrow,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
};

// A key to press: a named key, a raw (macOS virtual) key code, or the key
// that produces one character in the current layout.
struct Key {
  enum class Kind { Named, Raw, Character };
  Kind kind = Kind::Raw;
  NamedKey named = NamedKey::Return;
  std::uint16_t raw = 0;
  char character = 0;

  static Key of(NamedKey k) { return Key{Kind::Named, k, 0, 0}; }
  static Key raw_code(std::uint16_t code) { return Key{Kind::Raw, NamedKey::Return, code, 0}; }
  static Key of_char(char c) { return Key{Kind::Character, NamedKey::Return, 0, c}; }
  bool operator==(const Key&) const = default;
};

std::string key_text(const Key& key);  // for logs and test records

using SynthResult = std::expected<void, std::string>;

class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;
  virtual SynthResult move_to(std::int32_t x, std::int32_t y) = 0;
  // Without a position: at the current pointer location.
  virtual SynthResult button(SynthButton button, Direction direction) = 0;
  virtual SynthResult button_at(SynthButton button, Direction direction, std::int32_t x, std::int32_t y) = 0;
  // Pixel scroll by n along one axis (positive n: down / right).
  virtual SynthResult scroll(ScrollAxis axis, std::int32_t n) = 0;
  virtual SynthResult key(const Key& key, Direction direction) = 0;
  // Typed as text independent of the layout; an empty text is an error.
  virtual SynthResult text(std::string_view text) = 0;
};

inline constexpr std::string_view kEventSourceError =
    "no connection could be established: (failed creating event source)";

// XTest on the display named by DISPLAY (or `display_name`). Fails with
// kEventSourceError when no display can be opened or the server lacks XTest
// (the reason is logged).
std::expected<std::unique_ptr<InputSynthesizer>, std::string> create_x11_synthesizer(
    const char* display_name = nullptr);

}  // namespace virelant::platform::input
