/*
 * Renders a key as short text: a named key through a table, a raw one as its number, a character
 * one as the character itself.
 */
#include "platform/input/input_synthesis.hpp"

#include <array>

namespace virelant::platform::input {
namespace {

// Indexed by the NamedKey value, so the order must follow the enum: Shift has value 6 and finds
// "Shift" at index 6.
constexpr std::array<std::string_view, 41> kNamedText{
    "Return",   "Tab",      "Space",     "Backspace",  "Escape",
    "Command",  "Shift",    "CapsLock",  "Option",     "Control",
    "Function", "Help",     "Home",      "PageUp",     "ForwardDelete",
    "End",      "PageDown", "LeftArrow", "RightArrow", "DownArrow",
    "UpArrow",  "F1",       "F2",        "F3",         "F4",
    "F5",       "F6",       "F7",        "F8",         "F9",
    "F10",      "F11",      "F12",       "F13",        "F14",
    "F15",      "F16",      "F17",       "F18",        "F19",
    "F20"};

}  // namespace

std::string key_text(const Key& key) {
  switch (key.kind) {
    case Key::Kind::Named:
      // at() throws for a value past the table.
      return std::string(kNamedText.at(static_cast<std::size_t>(key.named)));
    case Key::Kind::Raw:
      return "raw(" + std::to_string(key.raw) + ")";
    case Key::Kind::Character:
      return std::string("char(") + key.character + ")";
  }
  return "?";
}

}  // namespace virelant::platform::input
