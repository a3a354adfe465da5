#pragma once
// Caret rectangles as Accessibility reports them (global screen points) and
// their conversion into the pixels of the captured source image, with the
// reasons a caret cannot be reported.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace virelant::live::caret {

enum class CaretReason {
  Permission,
  NoSystem,
  NoFocus,
  Secure,
  NoEditableCaret,
  NoRange,
  NoBounds,
  InvalidGeometry,
  InvalidDisplay,
  Offscreen,
  NoLineHeight,
};

// The wire text: "permission", "no_system", ...
std::string_view caret_reason_text(CaretReason reason);

struct CaretRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CaretRect&) const = default;
};

// The focused caret in global screen coordinates.
struct AxCaret {
  CaretRect caret;
  std::optional<CaretRect> line;
  bool multiline = false;
  bool operator==(const AxCaret&) const = default;
};

// The caret in source-image pixels.
struct MappedCaret {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double line_height = 0;
  bool multiline = false;
  bool operator==(const MappedCaret&) const = default;
};

// Two decimals, halves away from zero.
double round_two_decimals(double value);

}  // namespace virelant::live::caret

namespace virelant::live::caret::geometry {

struct DisplayGeometry {
  double origin_x = 0;
  double origin_y = 0;
  double width = 0;
  double height = 0;
};

// Scales a caret on the captured display (origin and size in the same space
// as the caret) to a source image of `source_width` x `source_height`.
std::expected<MappedCaret, CaretReason> map_ax_caret(const AxCaret& ax, const DisplayGeometry& display,
                                                     std::uint32_t source_width, std::uint32_t source_height);

}  // namespace virelant::live::caret::geometry
