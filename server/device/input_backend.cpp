/*
 * Translates between the text names of mouse buttons and modifiers and their enums, and supplies
 * the default refusal for mouse presses with modifiers held.
 */
#include "server/device/input_backend.hpp"

namespace virelant::device::input::backend {

std::optional<MouseButton> mouse_button_from_str(std::string_view text) {
  if (text == "left") return MouseButton::Left;
  if (text == "right") return MouseButton::Right;
  if (text == "middle") return MouseButton::Middle;
  return std::nullopt;
}

std::optional<Modifier> modifier_from_str(std::string_view text) {
  // Matching is exact and case-sensitive: "cmd" and "Command" are accepted, while "Cmd" or "meta"
  // gives nullopt.
  if (text == "Meta" || text == "Command" || text == "cmd") return Modifier::Meta;
  if (text == "ctrl" || text == "Control") return Modifier::Control;
  if (text == "Option" || text == "alt" || text == "Alt") return Modifier::Alt;
  if (text == "shift" || text == "Shift") return Modifier::Shift;
  if (text == "fn" || text == "Fn" || text == "Function") return Modifier::Fn;
  return std::nullopt;
}

std::string_view mouse_button_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "left";
    case MouseButton::Right:
      return "right";
    case MouseButton::Middle:
      return "middle";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. Give a new button
  // its own case, or it is reported as "left".
  return "left";
}

// Aliases collapse to one name on the way back: "cmd" parses to Modifier::Meta, which yields
// "Meta".
std::string_view modifier_key_name(Modifier modifier) {
  switch (modifier) {
    case Modifier::Meta:
      return "Meta";
    case Modifier::Control:
      return "Control";
    case Modifier::Alt:
      return "Alt";
    case Modifier::Shift:
      return "Shift";
    case Modifier::Fn:
      return "Fn";
  }
  return "Meta";
}

// Not pure virtual, so a backend without modifier support need not override it. Callers then get
// an error instead of a plain press that silently lost its modifiers.
Result InputBackend::mouse_down_with_modifiers(MouseButton, Modifiers) {
  return std::unexpected(std::string(kModifierMouseUnavailable));
}

Result InputBackend::mouse_down_at_with_modifiers(MouseButton, std::int32_t, std::int32_t, Modifiers) {
  return std::unexpected(std::string(kModifierMouseUnavailable));
}

}  // namespace virelant::device::input::backend
