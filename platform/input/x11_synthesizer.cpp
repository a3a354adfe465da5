// XTest stand-in for CoreGraphics event synthesis. Keys are looked up in the
// server's current keyboard mapping; characters that no key produces are
// typed through a spare key code remapped for the moment of the press.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "platform/input/input_synthesis.hpp"
#include "platform/x11/x11_display.hpp"
#include "shared/log/log.hpp"

namespace virelant::platform::input {
namespace {

// Everything logged here may name typed characters: the log drops this target.
constexpr std::string_view kLogTarget = "virelant_input_synthesis";
// A wheel step of the Viewer is about this many pixels.
constexpr std::int32_t kPixelsPerWheelStep = 40;

// The table follows the order of NamedKey, so both must change together. Command becomes the left
// Super key and Option the left Alt key; Function yields NoSymbol, which key() reports as an
// error.
KeySym named_keysym(NamedKey key) {
  static constexpr std::array<KeySym, 41> table{XK_Return,
                                                XK_Tab,
                                                XK_space,
                                                XK_BackSpace,
                                                XK_Escape,
                                                XK_Super_L,
                                                XK_Shift_L,
                                                XK_Caps_Lock,
                                                XK_Alt_L,
                                                XK_Control_L,
                                                NoSymbol /* Function: no X equivalent */,
                                                XK_Help,
                                                XK_Home,
                                                XK_Prior,
                                                XK_Delete,
                                                XK_End,
                                                XK_Next,
                                                XK_Left,
                                                XK_Right,
                                                XK_Down,
                                                XK_Up,
                                                XK_F1,
                                                XK_F2,
                                                XK_F3,
                                                XK_F4,
                                                XK_F5,
                                                XK_F6,
                                                XK_F7,
                                                XK_F8,
                                                XK_F9,
                                                XK_F10,
                                                XK_F11,
                                                XK_F12,
                                                XK_F13,
                                                XK_F14,
                                                XK_F15,
                                                XK_F16,
                                                XK_F17,
                                                XK_F18,
                                                XK_F19,
                                                XK_F20};
  return table.at(static_cast<std::size_t>(key));
}

// macOS virtual key codes of the US layout, as a Viewer's raw codes mean them.
KeySym raw_keysym(std::uint16_t code) {
  static constexpr std::array<std::pair<std::uint16_t, KeySym>, 62> table{{
      {0, XK_a},
      {1, XK_s},
      {2, XK_d},
      {3, XK_f},
      {4, XK_h},
      {5, XK_g},
      {6, XK_z},
      {7, XK_x},
      {8, XK_c},
      {9, XK_v},
      {11, XK_b},
      {12, XK_q},
      {13, XK_w},
      {14, XK_e},
      {15, XK_r},
      {16, XK_y},
      {17, XK_t},
      {18, XK_1},
      {19, XK_2},
      {20, XK_3},
      {21, XK_4},
      {22, XK_6},
      {23, XK_5},
      {24, XK_equal},
      {25, XK_9},
      {26, XK_7},
      {27, XK_minus},
      {28, XK_8},
      {29, XK_0},
      {30, XK_bracketright},
      {31, XK_o},
      {32, XK_u},
      {33, XK_bracketleft},
      {34, XK_i},
      {35, XK_p},
      {36, XK_Return},
      {37, XK_l},
      {38, XK_j},
      {39, XK_apostrophe},
      {40, XK_k},
      {41, XK_semicolon},
      {42, XK_backslash},
      {43, XK_comma},
      {44, XK_slash},
      {45, XK_n},
      {46, XK_m},
      {47, XK_period},
      {48, XK_Tab},
      {49, XK_space},
      {50, XK_grave},
      {51, XK_BackSpace},
      {53, XK_Escape},
      {71, XK_Num_Lock},
      {105, XK_Print},
      {107, XK_Scroll_Lock},
      {110, XK_Menu},
      {111, XK_Scroll_Lock},
      {113, XK_Pause},
      {114, XK_Insert},
      {115, XK_Home},
      {116, XK_Prior},
      {117, XK_Delete},
  }};
  // A code that is not listed, such as 10, ends in NoSymbol and is refused by key().
  for (const auto& entry : table)
    if (entry.first == code) return entry.second;
  return NoSymbol;
}

// Covers tab, newline and printable ASCII; other bytes give NoSymbol. Capitals keep their own
// keysym, but holding Shift is left to the caller of key().
KeySym char_keysym(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\t') return XK_Tab;
  if (c == '\n') return XK_Return;
  if (byte >= 0x20 && byte < 0x7f) return byte;  // Latin-1 keysyms equal the code
  return NoSymbol;
}

// Decodes one UTF-8 code point; false on a malformed sequence.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp) {
  // The caller must pass i below text.size(), as this byte is read unchecked. The leading bits of
  // the byte tell how many continuation bytes follow.
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = 0;
  if (b0 < 0x80) {
    cp = b0;
  } else if ((b0 & 0xe0) == 0xc0) {
    cp = b0 & 0x1f;
    extra = 1;
  } else if ((b0 & 0xf0) == 0xe0) {
    cp = b0 & 0x0f;
    extra = 2;
  } else if ((b0 & 0xf8) == 0xf0) {
    cp = b0 & 0x07;
    extra = 3;
  } else {
    return false;
  }
  // The last byte needed must lie inside the text: a lone 0xc3 at the end has extra 1 and is
  // refused here, before the loop reads past the end.
  if (i + extra >= text.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) return false;
    // Each continuation byte adds six bits: for c3 a9, cp starts as 3, and (3 << 6) | 0x29 gives
    // 0xe9.
    cp = (cp << 6) | (b & 0x3f);
  }
  // The index moves only on success, to the first byte of the next sequence.
  i += extra + 1;
  return true;
}

// Posts events over an X connection that it owns. The operations queue XTest requests in order and
// then call finish(), which turns server errors or a lost connection into a result. Keys go
// through the server's keyboard mapping, while text is typed one code point at a time and may
// change that mapping for a moment. The class takes no lock of its own.
class X11Synthesizer final : public InputSynthesizer {
 public:
  explicit X11Synthesizer(x11::X11Display display) : display_(std::move(display)) {
    // The range is read once and later bounds the search for a spare key code.
    XDisplayKeycodes(d(), &min_keycode_, &max_keycode_);
  }

  SynthResult move_to(std::int32_t x, std::int32_t y) override {
    const auto [sx, sy] = on_screen(x, y);
    // Screen -1 stands for the screen the pointer is on.
    XTestFakeMotionEvent(d(), -1, sx, sy, CurrentTime);
    return finish("failed moving the pointer");
  }

  SynthResult button(SynthButton b, Direction direction) override { return post_button(b, direction); }

  SynthResult button_at(SynthButton b, Direction direction, std::int32_t x, std::int32_t y) override {
    // X has no positioned button event: the pointer goes there first.
    const auto [sx, sy] = on_screen(x, y);
    // Not checked separately: the server handles requests in order, and the finish() inside
    // post_button() covers the motion as well.
    XTestFakeMotionEvent(d(), -1, sx, sy, CurrentTime);
    return post_button(b, direction);
  }

  SynthResult scroll(ScrollAxis axis, std::int32_t n) override {
    // Without this, the minimum of one step below would turn a zero scroll into a real one.
    if (n == 0) return {};
    const bool forward = n > 0;
    // X has no scroll event for this; wheel movement is a click of button 4 (up), 5 (down), 6
    // (left) or 7 (right).
    const unsigned button = axis == ScrollAxis::Vertical ? (forward ? 5u : 4u) : (forward ? 7u : 6u);
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const std::int64_t magnitude = n < 0 ? -static_cast<std::int64_t>(n) : n;
    // Whole steps only, but at least one: 100 pixels give 2 steps and the other 20 are dropped,
    // while 10 pixels still give 1.
    const auto steps = std::max<std::int64_t>(1, magnitude / kPixelsPerWheelStep);
    for (std::int64_t i = 0; i < steps; ++i) {
      XTestFakeButtonEvent(d(), button, True, CurrentTime);
      XTestFakeButtonEvent(d(), button, False, CurrentTime);
    }
    return finish("failed creating scroll event");
  }

  // Resolves the key to a keysym according to its kind, then to a key code in the current mapping.
  // Modifiers are not added, so a shifted key takes separate Shift events around this call.
  SynthResult key(const Key& k, Direction direction) override {
    KeySym sym = NoSymbol;
    switch (k.kind) {
      case Key::Kind::Named:
        sym = named_keysym(k.named);
        break;
      case Key::Kind::Raw:
        sym = raw_keysym(k.raw);
        break;
      case Key::Kind::Character:
        sym = char_keysym(k.character);
        break;
    }
    // XKeysymToKeycode answers 0 when no key carries the symbol, so 0 stands for both ways of
    // failing.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d(), sym);
    if (code == 0) {
      logging::log(logging::Level::Warn, kLogTarget, "no key in the current layout", {{"key", key_text(k)}});
      return std::unexpected(std::string("simulating input failed: (no key in the current layout)"));
    }
    // Press passes only this test and Release only the next; Click passes both, giving down and
    // then up.
    if (direction != Direction::Release) XTestFakeKeyEvent(d(), code, True, CurrentTime);
    if (direction != Direction::Press) XTestFakeKeyEvent(d(), code, False, CurrentTime);
    return finish("failed creating key event");
  }

  SynthResult text(std::string_view t) override {
    if (t.empty()) return std::unexpected(std::string("simulating input failed: (empty text)"));
    std::size_t i = 0;
    // Decoding and typing alternate, so a malformed or untypable character in the middle stops the
    // call after the ones before it have already been queued.
    while (i < t.size()) {
      char32_t cp = 0;
      if (!next_code_point(t, i, cp))
        return std::unexpected(std::string("simulating input failed: (bad text)"));
      auto typed = type_code_point(cp);
      if (!typed) return typed;
    }
    // One check for the whole text, since the ordinary key path in type_code_point() does not wait
    // for the server.
    return finish("failed typing text");
  }

 private:
  Display* d() const { return display_.get(); }

  // The X protocol carries 16-bit coordinates, so a far-off point would wrap
  // around; it is held to the edge of the screen instead. The root window is
  // asked each time because the screen may have been resized.
  std::pair<int, int> on_screen(std::int32_t x, std::int32_t y) const {
    Window root = 0;
    int rx = 0, ry = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // XGetGeometry returns 0 on failure; the size kept with the connection then stands in.
    if (!XGetGeometry(d(), DefaultRootWindow(d()), &root, &rx, &ry, &width, &height, &border, &depth) ||
        width == 0 || height == 0) {
      width = static_cast<unsigned>(DisplayWidth(d(), DefaultScreen(d())));
      height = static_cast<unsigned>(DisplayHeight(d(), DefaultScreen(d())));
    }
    // The last valid coordinate is size - 1: with a width of 1920, 40000 becomes 1919 and -5
    // becomes 0. The inner max keeps the upper bound from falling below 0, which std::clamp
    // requires, and 64 bits hold both the signed and the unsigned input.
    const auto clamp = [](std::int32_t v, unsigned size) {
      return static_cast<int>(std::clamp<std::int64_t>(v, 0, std::max<std::int64_t>(size, 1) - 1));
    };
    return {clamp(x, width), clamp(y, height)};
  }

  SynthResult post_button(SynthButton b, Direction direction) {
    // X counts buttons from the left: 1 left, 2 middle, 3 right.
    const unsigned number = b == SynthButton::Left ? 1u : b == SynthButton::Right ? 3u : 2u;
    if (direction != Direction::Release) XTestFakeButtonEvent(d(), number, True, CurrentTime);
    if (direction != Direction::Press) XTestFakeButtonEvent(d(), number, False, CurrentTime);
    return finish("failed creating event to enter mouse button");
  }

  // X reports request errors asynchronously, so the queued requests have no result until this
  // point. `what` only names the operation in the error text.
  SynthResult finish(std::string_view what) {
    x11::ErrorTrap trap(d());
    if (trap.sync_failed() || display_.connection_lost())
      return std::unexpected("simulating input failed: (" + std::string(what) + ")");
    return {};
  }

  SynthResult type_code_point(char32_t cp) {
    // Refuses both control ranges, which includes tab and newline; those can be sent through key()
    // instead.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
      return std::unexpected(std::string("simulating input failed: (control character)"));
    // Latin-1 keysyms equal the code point; others carry the Unicode flag, so U+20AC becomes
    // 0x010020ac.
    const KeySym sym = cp < 0x100 ? static_cast<KeySym>(cp) : static_cast<KeySym>(0x01000000 | cp);
    KeyCode code = XKeysymToKeycode(d(), sym);
    if (code != 0) {
      // Compares with the key's unshifted symbol: 'q' matches and is typed plain, 'Q' sits on the
      // same key but differs, so Shift is held around it.
      const bool shifted = XkbKeycodeToKeysym(d(), code, 0, 0) != sym;
      const KeyCode shift = XKeysymToKeycode(d(), XK_Shift_L);
      if (shifted && shift != 0) XTestFakeKeyEvent(d(), shift, True, CurrentTime);
      XTestFakeKeyEvent(d(), code, True, CurrentTime);
      XTestFakeKeyEvent(d(), code, False, CurrentTime);
      // Shift goes up after the key and under the same condition as its press, so it is not left
      // held.
      if (shifted && shift != 0) XTestFakeKeyEvent(d(), shift, False, CurrentTime);
      return {};
    }
    // No key produces it: borrow an unmapped key code for this one press.
    const KeyCode spare = spare_keycode();
    if (spare == 0) return std::unexpected(std::string("simulating input failed: (no spare key code)"));
    // The symbol fills the plain and the shifted column, so a held Shift does not change what is
    // typed.
    KeySym mapped[2] = {sym, sym};
    XChangeKeyboardMapping(d(), spare, 2, mapped, 1);
    // Makes the server process the new mapping before the press is sent.
    XSync(d(), False);
    // Clients apply the new mapping when its notification arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    XTestFakeKeyEvent(d(), spare, True, CurrentTime);
    XTestFakeKeyEvent(d(), spare, False, CurrentTime);
    // The mapping must still be in place while clients translate the press, hence the sync and
    // pause before it is removed.
    XSync(d(), False);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KeySym none[2] = {NoSymbol, NoSymbol};
    // Emptying the code again makes it available to the next call, as spare_keycode() accepts only
    // codes without symbols.
    XChangeKeyboardMapping(d(), spare, 2, none, 1);
    XSync(d(), False);
    return {};
  }

  // Searches downwards from the highest code for one with no symbol in any column; 0 means that
  // none is free or the mapping could not be read.
  KeyCode spare_keycode() {
    int per_code = 0;
    // The result is a flat array with per_code entries for each key code. With a minimum of 8 and
    // 7 entries per code, the row of code 10 starts at index 14.
    KeySym* syms = XGetKeyboardMapping(d(), static_cast<KeyCode>(min_keycode_),
                                       max_keycode_ - min_keycode_ + 1, &per_code);
    if (!syms) return 0;
    KeyCode found = 0;
    for (int code = max_keycode_; code >= min_keycode_ && found == 0; --code) {
      bool empty = true;
      for (int j = 0; j < per_code; ++j)
        if (syms[(code - min_keycode_) * per_code + j] != NoSymbol) empty = false;
      if (empty) found = static_cast<KeyCode>(code);
    }
    // Xlib allocated the array, so it is released here on the found and the not-found path alike.
    XFree(syms);
    return found;
  }

  x11::X11Display display_;
  // Placeholders at the protocol's limits; the constructor replaces both with the server's own
  // range.
  int min_keycode_ = 8;
  int max_keycode_ = 255;
};

}  // namespace

// Opens the display, confirms XTEST and only then builds the synthesiser, whose methods use the
// extension without asking again.
std::expected<std::unique_ptr<InputSynthesizer>, std::string> create_x11_synthesizer(
    const char* display_name) {
  // The caller shows the fixed text; why it failed goes to the log.
  const auto failed = [](std::string_view detail) {
    logging::log_error("X input event source unavailable", {{"detail", logging::quote(detail)}});
    return std::unexpected(std::string(kEventSourceError));
  };
  auto display = x11::X11Display::open(display_name);
  if (!display) return failed(display.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor))
    return failed("the X server has no XTEST");
  // Ownership of the connection moves into the synthesiser, so it lasts as long as the returned
  // object.
  return std::make_unique<X11Synthesizer>(std::move(*display));
}

}  // namespace virelant::platform::input
