/*
 * Gives caret failure reasons their wire text, rounds values to two decimals, and maps a caret
 * from screen points to pixels of a captured image. The mapping runs a chain of checks and returns
 * the reason of the first one that fails: broken numbers, then unusable sizes, then a position off
 * the display, then a missing line height. The functions keep no state between calls.
 */
#include "server/live/caret_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace virelant::live::caret {

std::string_view caret_reason_text(CaretReason reason) {
  switch (reason) {
    case CaretReason::Permission:
      return "permission";
    case CaretReason::NoSystem:
      return "no_system";
    case CaretReason::NoFocus:
      return "no_focus";
    case CaretReason::Secure:
      return "secure";
    case CaretReason::NoEditableCaret:
      return "no_editable_caret";
    case CaretReason::NoRange:
      return "no_range";
    case CaretReason::NoBounds:
      return "no_bounds";
    case CaretReason::InvalidGeometry:
      return "invalid_geometry";
    case CaretReason::InvalidDisplay:
      return "invalid_display";
    case CaretReason::Offscreen:
      return "offscreen";
    case CaretReason::NoLineHeight:
      return "no_line_height";
  }
  // Reached only by a value that is no enumerator, since the switch handles each of them. Leaving
  // out a default lets the compiler warn when a new reason has no text.
  return "invalid_geometry";
}

double round_two_decimals(double value) {
  // std::round rounds halves away from zero.
  return std::round(value * 100.0) / 100.0;
}

}  // namespace virelant::live::caret

namespace virelant::live::caret::geometry {
namespace {

bool finite(const CaretRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

}  // namespace

std::expected<MappedCaret, CaretReason> map_ax_caret(const AxCaret& ax, const DisplayGeometry& display,
                                                     std::uint32_t source_width,
                                                     std::uint32_t source_height) {
  // A broken line rectangle rejects the caret even when the caret's own rectangle is fine.
  if (!finite(ax.caret) || (ax.line && !finite(*ax.line)))
    return std::unexpected(CaretReason::InvalidGeometry);
  // NaN compares false everywhere, so test "not above 0" rather than "<= 0".
  if (!(display.width > 0) || !(display.height > 0) || source_width == 0 || source_height == 0)
    return std::unexpected(CaretReason::InvalidDisplay);

  const double rel_x = ax.caret.x - display.origin_x;
  const double rel_y = ax.caret.y - display.origin_y;
  // The far edges are outside: on a display 1000 points wide, 999.5 passes and 1000 does not. A
  // NaN origin fails here too.
  if (!(rel_x >= 0 && rel_x < display.width && rel_y >= 0 && rel_y < display.height))
    return std::unexpected(CaretReason::Offscreen);

  const double scale_x = static_cast<double>(source_width) / display.width;
  const double scale_y = static_cast<double>(source_height) / display.height;
  // A tiny positive display size passes the first check, but dividing by it can still give
  // infinity.
  if (!std::isfinite(scale_x) || !std::isfinite(scale_y) || !(scale_x > 0) || !(scale_y > 0))
    return std::unexpected(CaretReason::InvalidDisplay);

  const double x = rel_x * scale_x;
  const double y = rel_y * scale_y;
  // The upper bounds are inclusive because rounding in the product may land exactly on the image
  // size.
  if (!(x >= 0 && x <= source_width && y >= 0 && y <= source_height))
    return std::unexpected(CaretReason::Offscreen);

  double line_height = 0;
  if (ax.line && ax.line->height * scale_y > 0) {
    line_height = ax.line->height * scale_y;
  } else {
    line_height = ax.caret.height * scale_y;
  }
  if (!(line_height > 0)) return std::unexpected(CaretReason::NoLineHeight);

  // Widening comes after the line height check, so a caret with no height still fails instead of
  // passing as one pixel.
  const double width = std::max(ax.caret.width * scale_x, 1.0);
  const double height = std::max(ax.caret.height * scale_y, 1.0);
  // Huge but finite sizes can overflow once scaled; JSON has no infinity.
  if (!std::isfinite(width) || !std::isfinite(height) || !std::isfinite(line_height))
    return std::unexpected(CaretReason::InvalidGeometry);
  return MappedCaret{.x = x,
                     .y = y,
                     .width = width,
                     .height = height,
                     .line_height = line_height,
                     .multiline = ax.multiline};
}

}  // namespace virelant::live::caret::geometry
