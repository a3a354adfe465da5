/*
 * Checks and converts the input values a Viewer sends: key names, typed text, buttons, modifier
 * lists, shortcuts, coordinates and scroll amounts. A plain check returns an optional Reason that
 * is empty when the value is accepted; a converting check returns an expected with either the
 * converted value or the Reason. The functions keep no state between calls. An accepted point from
 * validate_coordinates can go on to to_global, which shifts it by the display origin, while
 * scroll_delta refuses nothing and turns unusable values into 0.
 */
#include "server/device/input_validation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace virelant::device::input::validation {
namespace {

// Folds only A to Z and ignores the locale, so bytes of multi-byte characters must match exactly.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 2147483600 + 100 gives
// 2147483647 instead of wrapping to a negative coordinate.
std::int32_t saturating_add_coordinate(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<Reason> validate_key(std::string_view key) {
  if (key.empty()) return Reason("empty key");
  if (key.size() > 50) return Reason("key too long");
  if (key.size() == 1) {
    const auto b = static_cast<unsigned char>(key[0]);
    // Tab (0x09) and newline (0x0a) pass as keys; carriage return (0x0d) does not.
    if ((b < 0x20 && b != 0x09 && b != 0x0a) || b == 0x7f) return Reason("control character rejected");
  }
  if (key == "Fn" || key == "Function") return Reason("Fn is a modifier only");
  return std::nullopt;
}

std::optional<Reason> validate_committed_text(std::string_view text) {
  if (text.empty()) return Reason("empty text");
  // The limit is in bytes: 1024 bytes hold only 512 two-byte characters.
  if (text.size() > 1024) return Reason("text too long");
  // Only code points below U+00A0 can be controls: 0x00-0x1F and 0x7F as one
  // byte, 0x80-0x9F as the two bytes C2 80 .. C2 9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Stricter than validate_key: tab and newline are refused here as well.
    if (b < 0x20 || b == 0x7f) return Reason("control character rejected");
    // The bounds test keeps a final C2 from reading past the end. U+0085 arrives as C2 85 and is
    // refused; U+00A0 is C2 A0 and passes.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return Reason("control character rejected");
    }
  }
  return std::nullopt;
}

std::optional<Reason> validate_button(std::string_view button) {
  if (backend::mouse_button_from_str(button)) return std::nullopt;
  return Reason("unsupported button");
}

bool is_modifier(std::string_view key) {
  static constexpr std::string_view kNames[] = {"Alt",       "Meta",        "Control",
                                                "AltLeft",   "AltRight",    "MetaLeft",
                                                "MetaRight", "ControlLeft", "ControlRight"};
  return std::ranges::find(kNames, key) != std::end(kNames);
}

std::expected<std::vector<backend::Modifier>, Reason> parse_action_modifiers(
    std::span<const std::string> names) {
  // Counted before duplicates collapse, so six copies of one name are refused.
  if (names.size() > 5) return std::unexpected(Reason("too many modifiers"));
  std::vector<backend::Modifier> out;
  for (const auto& name : names) {
    const auto m = backend::modifier_from_str(name);
    if (!m) return std::unexpected(Reason("unsupported modifier"));
    // Keeps the first occurrence in its place. Order matters later: key_combo presses modifiers in
    // list order and releases them in reverse.
    if (std::ranges::find(out, *m) == out.end()) out.push_back(*m);
  }
  return out;
}

std::expected<std::vector<backend::Modifier>, Reason> parse_action_modifiers(
    const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::vector<backend::Modifier>{};
  return parse_action_modifiers(std::span<const std::string>(*names));
}

// Modifiers count wherever they stand in the list and in any letter case; the last key then picks
// the rule. For example cmd, shift, q is blocked, while cmd, q is not.
bool is_shortcut_blocked(std::span<const std::string> keys) {
  if (keys.size() < 2) return false;
  bool command = false, control = false, option = false, shift = false;
  for (const auto& k : keys) {
    if (ieq(k, "cmd") || ieq(k, "meta") || ieq(k, "command")) command = true;
    if (ieq(k, "ctrl") || ieq(k, "control")) control = true;
    if (ieq(k, "alt") || ieq(k, "option")) option = true;
    if (ieq(k, "shift")) shift = true;
  }
  // Control also counts as option, which only the Escape rule reads: cmd, ctrl, Escape is blocked
  // just like cmd, alt, Escape.
  if (control) option = true;
  const std::string_view last = keys.back();
  if (last == "q") return command && (control || shift);
  if (last == " ") return command;
  if (last == "Escape") return command && option;
  if (last == "Power" || last == "power" || last == "Eject" || last == "eject")
    return command || (control && shift);
  return false;
}

std::expected<Point, Reason> validate_coordinates(double x, double y) {
  // Must come first: comparisons with NaN are false, so NaN would slip through both range checks
  // below and reach the integer cast.
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(Reason("coordinates must be finite"));
  // Tested before truncation, so -0.5 is refused and does not become 0.
  if (x < 0 || y < 0) return std::unexpected(Reason("coordinates must be non-negative"));
  if (x > 100000 || y > 100000) return std::unexpected(Reason("coordinates exceed maximum"));
  return Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

Point to_global(Point point, std::int32_t origin_x, std::int32_t origin_y) {
  return Point{saturating_add_coordinate(origin_x, point.x), saturating_add_coordinate(origin_y, point.y)};
}

std::int32_t scroll_delta(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return 0;
  // Clamped before the cast so that the value fits the integer: 2500.0 gives 1000 and -0.9 gives
  // 0.
  return static_cast<std::int32_t>(std::clamp(*value, -1000.0, 1000.0));
}

}  // namespace virelant::device::input::validation
