#pragma once
// The one interface every synthesised keyboard, mouse and scroll event goes
// through. Coordinates are global screen coordinates.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace virelant::device::input::backend {

enum class MouseButton { Left, Right, Middle };
enum class Modifier { Meta, Control, Alt, Shift, Fn };

// "left", "right", "middle"; anything else fails.
std::optional<MouseButton> mouse_button_from_str(std::string_view text);
// "Meta"/"Command"/"cmd", "ctrl"/"Control", "Option"/"alt"/"Alt", "shift"/"Shift",
// "fn"/"Fn"/"Function"; anything else fails.
std::optional<Modifier> modifier_from_str(std::string_view text);
std::string_view mouse_button_name(MouseButton button);  // "left", "right", "middle"
// The key name pressed for a modifier: "Meta", "Control", "Alt", "Shift", "Fn".
std::string_view modifier_key_name(Modifier modifier);

using Result = std::expected<void, std::string>;
using Modifiers = std::span<const Modifier>;

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual Result mouse_move(std::int32_t x, std::int32_t y) = 0;
  virtual Result mouse_down(MouseButton button) = 0;
  virtual Result mouse_up(MouseButton button) = 0;
  virtual Result mouse_down_at(MouseButton button, std::int32_t x, std::int32_t y) = 0;
  virtual Result mouse_up_at(MouseButton button, std::int32_t x, std::int32_t y) = 0;
  virtual Result mouse_down_with_modifiers(MouseButton button, Modifiers modifiers);
  virtual Result mouse_down_at_with_modifiers(MouseButton button, std::int32_t x, std::int32_t y,
                                              Modifiers modifiers);
  virtual Result scroll(std::int32_t dx, std::int32_t dy) = 0;
  virtual Result key_down(std::string_view key) = 0;
  virtual Result key_up(std::string_view key) = 0;
  virtual Result text(std::string_view text) = 0;
  virtual Result key_combo(std::string_view key, Modifiers modifiers) = 0;
};

inline constexpr std::string_view kModifierMouseUnavailable = "modifier mouse input unavailable";

}  // namespace virelant::device::input::backend
