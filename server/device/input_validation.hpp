#pragma once
// Checks on every Viewer input message before it reaches the back end. Each
// refusing check returns one static reason text; nothing is sent back.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/fixed_text.hpp"
#include "server/device/input_backend.hpp"

namespace virelant::device::input::validation {

using Reason = FixedText;  // always one of the static texts below

std::optional<Reason> validate_key(std::string_view key);
std::optional<Reason> validate_committed_text(std::string_view text);
std::optional<Reason> validate_button(std::string_view button);
bool is_modifier(std::string_view key);
// Absent list: no modifiers. At most 5 names; duplicates collapse.
std::expected<std::vector<backend::Modifier>, Reason> parse_action_modifiers(
    const std::optional<std::vector<std::string>>& names);
std::expected<std::vector<backend::Modifier>, Reason> parse_action_modifiers(
    std::span<const std::string> names);
bool is_shortcut_blocked(std::span<const std::string> keys);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Both coordinates must be finite, >= 0 and <= 100000; truncated toward zero.
std::expected<Point, Reason> validate_coordinates(double x, double y);
// Adds the display origin, saturating at the 32-bit limits.
Point to_global(Point point, std::int32_t origin_x, std::int32_t origin_y);
// Absent or non-finite: 0; clamped to +-1000 and truncated.
std::int32_t scroll_delta(std::optional<double> value);

}  // namespace virelant::device::input::validation
