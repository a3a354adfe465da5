/*
 * Checks the mapping to image pixels, the two-decimal rounding and the reason texts. The mapping
 * cases sit in one table whose rows hold the input and either the exact caret or the reason
 * expected, and a single test runs them all. Many rows share a display with an offset origin and a
 * scale of 2, so a forgotten subtraction or multiplication changes the result.
 */
#include "server/live/caret_geometry.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace virelant::live::caret::geometry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The last field holds a caret or a reason, so one table serves successes and failures alike.
struct MapCase {
  std::string name;
  AxCaret ax;
  DisplayGeometry display;
  std::uint32_t source_width;
  std::uint32_t source_height;
  std::expected<MappedCaret, CaretReason> expected;
};

// Display at (100, 50), 1000 x 500 points, captured at 2000 x 1000 pixels.
constexpr DisplayGeometry kRetina{100, 50, 1000, 500};

// The first row traces as x = (150 - 100) * 2 = 100 and y = (100 - 50) * 2 = 100, with the 2 x 20
// caret becoming 4 x 40 and the line height 24 becoming 48. In the non-uniform row the scales are
// 300 / 100 = 3 and 50 / 100 = 0.5.
std::vector<MapCase> map_cases() {
  using R = CaretReason;
  auto fail = [](CaretReason r) { return std::unexpected(r); };
  // The edge rows sit right on the limits: 1100 - 100 equals the width of 1000 and 550 - 50 equals
  // the height of 500, so both are outside, while the origin itself maps to (0, 0). A width of
  // 1e308 is finite, but doubling it overflows.
  return {
      {"scales from the display origin",
       {{150, 100, 2, 20}, CaretRect{100, 95, 800, 24}, true},
       kRetina,
       2000,
       1000,
       MappedCaret{100, 100, 4, 40, 48, true}},
      {"line height from the caret without a line",
       {{150, 100, 2, 20}, std::nullopt, false},
       kRetina,
       2000,
       1000,
       MappedCaret{100, 100, 4, 40, 40, false}},
      {"flat line falls back to the caret height",
       {{150, 100, 2, 20}, CaretRect{0, 0, 5, 0}, false},
       kRetina,
       2000,
       1000,
       MappedCaret{100, 100, 4, 40, 40, false}},
      {"size at least one pixel",
       {{150, 100, 0.1, 0}, CaretRect{100, 95, 800, 24}, false},
       kRetina,
       2000,
       1000,
       MappedCaret{100, 100, 1, 1, 48, false}},
      {"display left of the main one",
       {{-1000, 10, 1, 18}, std::nullopt, false},
       {-1920, 0, 1920, 1080},
       1920,
       1080,
       MappedCaret{920, 10, 1, 18, 18, false}},
      {"non-uniform scale",
       {{50, 50, 2, 10}, std::nullopt, false},
       {0, 0, 100, 100},
       300,
       50,
       MappedCaret{150, 25, 6, 5, 5, false}},
      {"origin corner is inside",
       {{100, 50, 1, 1}, std::nullopt, false},
       kRetina,
       2000,
       1000,
       MappedCaret{0, 0, 2, 2, 2, false}},
      {"no height anywhere",
       {{150, 100, 2, 0}, std::nullopt, false},
       kRetina,
       2000,
       1000,
       fail(R::NoLineHeight)},
      {"negative heights",
       {{150, 100, 2, -4}, CaretRect{0, 0, 1, -3}, false},
       kRetina,
       2000,
       1000,
       fail(R::NoLineHeight)},
      {"NaN caret", {{kNaN, 100, 2, 20}, std::nullopt, false}, kRetina, 2000, 1000, fail(R::InvalidGeometry)},
      {"infinite line",
       {{150, 100, 2, 20}, CaretRect{0, 0, kInf, 20}, false},
       kRetina,
       2000,
       1000,
       fail(R::InvalidGeometry)},
      {"size overflowing once scaled",
       {{150, 100, 1e308, 20}, std::nullopt, false},
       kRetina,
       2000,
       1000,
       fail(R::InvalidGeometry)},
      {"zero display width",
       {{150, 100, 2, 20}, std::nullopt, false},
       {100, 50, 0, 500},
       2000,
       1000,
       fail(R::InvalidDisplay)},
      {"NaN display height",
       {{150, 100, 2, 20}, std::nullopt, false},
       {100, 50, 1000, kNaN},
       2000,
       1000,
       fail(R::InvalidDisplay)},
      {"zero source", {{150, 100, 2, 20}, std::nullopt, false}, kRetina, 0, 1000, fail(R::InvalidDisplay)},
      {"scale overflows",
       {{0, 0, 1, 1}, std::nullopt, false},
       {0, 0, 1e-320, 1e-320},
       2000,
       1000,
       fail(R::InvalidDisplay)},
      {"left of the display",
       {{99.5, 100, 2, 20}, std::nullopt, false},
       kRetina,
       2000,
       1000,
       fail(R::Offscreen)},
      {"above the display", {{150, 49, 2, 20}, std::nullopt, false}, kRetina, 2000, 1000, fail(R::Offscreen)},
      {"far edge is outside",
       {{1100, 100, 2, 20}, std::nullopt, false},
       kRetina,
       2000,
       1000,
       fail(R::Offscreen)},
      {"bottom edge is outside",
       {{150, 550, 2, 20}, std::nullopt, false},
       kRetina,
       2000,
       1000,
       fail(R::Offscreen)},
  };
}

TEST(MapAxCaret, Table) {
  for (const auto& c : map_cases()) {
    SCOPED_TRACE(c.name);
    auto got = map_ax_caret(c.ax, c.display, c.source_width, c.source_height);
    // This has to be an ASSERT: going on after a mismatch would read a value or an error that is
    // not there.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      // Comparing texts makes a failure print a readable word instead of raw enum bytes.
      EXPECT_EQ(caret_reason_text(got.error()), caret_reason_text(c.expected.error()));
    }
  }
}

// 0.125 and 0.375 are exact in binary, so times 100 they give the true halves 12.5 and 37.5, which
// must go to 13 and 38. For -0.125 the half goes to -13, away from zero.
TEST(CaretGeometry, RoundsToTwoDecimalsHalfAwayFromZero) {
  const std::vector<std::pair<double, double>> cases = {
      {0.125, 0.13}, {-0.125, -0.13}, {0.375, 0.38}, {12.344, 12.34}, {12.346, 12.35},
      {2.5, 2.5},    {-0.004, -0.0},  {1e6, 1e6},    {0.0, 0.0},
  };
  for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(round_two_decimals(in), out) << in;
}

// Lists each enumerator, so a new reason needs a row here as well as a case in the switch.
TEST(CaretGeometry, ReasonTexts) {
  const std::vector<std::pair<CaretReason, std::string_view>> cases = {
      {CaretReason::Permission, "permission"},
      {CaretReason::NoSystem, "no_system"},
      {CaretReason::NoFocus, "no_focus"},
      {CaretReason::Secure, "secure"},
      {CaretReason::NoEditableCaret, "no_editable_caret"},
      {CaretReason::NoRange, "no_range"},
      {CaretReason::NoBounds, "no_bounds"},
      {CaretReason::InvalidGeometry, "invalid_geometry"},
      {CaretReason::InvalidDisplay, "invalid_display"},
      {CaretReason::Offscreen, "offscreen"},
      {CaretReason::NoLineHeight, "no_line_height"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(caret_reason_text(reason), text);
}

}  // namespace
}  // namespace virelant::live::caret::geometry
