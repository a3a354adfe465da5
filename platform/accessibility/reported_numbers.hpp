#pragma once
// Numbers that an application on the accessibility bus reports, taken only
// when they describe something: any program of the session may answer
// anything, and the toolkits' 32-bit offsets and coordinates must not
// overflow once they are combined.
#include <climits>
#include <cstdint>
#include <optional>

#include "platform/accessibility/accessibility.hpp"

namespace virelant::platform::accessibility {

// The text from offset `start` up to `end`; nothing when start is negative,
// end lies before it, or past the last 32-bit offset.
constexpr std::optional<TextRange> reported_range(std::int64_t start, std::int64_t end) {
  if (start < 0 || end > INT_MAX || end < start) return std::nullopt;
  return TextRange{start, end - start};
}

// The box at (x, y) of that size; nothing when the size is negative or a
// corner lies outside 32-bit coordinates.
constexpr std::optional<Rect> reported_rect(std::int64_t x, std::int64_t y, std::int64_t width,
                                            std::int64_t height) {
  const auto fits = [](std::int64_t v) { return v >= INT_MIN && v <= INT_MAX; };
  if (width < 0 || height < 0 || !fits(x) || !fits(y) || !fits(width) || !fits(height)) return std::nullopt;
  if (!fits(x + width) || !fits(y + height)) return std::nullopt;
  return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
              static_cast<double>(height)};
}

}  // namespace virelant::platform::accessibility
