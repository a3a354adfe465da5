/*
 * Tests the two caret functions against a fake Accessibility tree. One table calls
 * caret_from_range directly on a single node with chosen rectangles, covering the fallbacks for
 * empty selections and line boxes. The other builds a small tree for each case and runs
 * query_focused_caret on it, covering trust, focus, secure elements and the climb to a parent. A
 * last test checks the read timeout and that an untrusted process is asked nothing further.
 */
#include "server/live/caret_query.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/fake_accessibility.hpp"

namespace virelant::live::caret {
namespace {

using platform::accessibility::Element;
using platform::accessibility::FakeAccessibility;
using platform::accessibility::Rect;
using platform::accessibility::TextRange;
using Node = FakeAccessibility::Node;

// The first map gives rectangles by location and length, the second gives text ranges by line
// number; both fill the fake node. The fields from location to count are passed straight to
// caret_from_range.
struct RangeCase {
  std::string name;
  std::map<std::pair<std::int64_t, std::int64_t>, Rect> bounds;
  std::map<std::int64_t, TextRange> lines;
  std::int64_t location;
  std::int64_t length;
  std::string role;
  std::optional<std::int64_t> line_number;
  std::optional<std::int64_t> count;
  std::expected<AxCaret, CaretReason> expected;
};

// Rows list just the ranges that have a rectangle, so whatever a row leaves out forces the next
// fallback.
std::vector<RangeCase> range_cases() {
  using R = CaretReason;
  auto fail = [](CaretReason r) { return std::unexpected(r); };
  // Each box has its own x, so the result shows where the caret came from: 10 is the selection, 30
  // the next character, 20 + 8 = 28 the right edge of the previous one, and 5 the line. The zero
  // width here makes the widening to 1 visible.
  const Rect at3{10, 20, 0, 16};
  const Rect next{30, 20, 7, 16};
  const Rect previous{20, 20, 8, 16};
  // The height of 20 differs from the 16 of the character boxes, so a result shows whether the
  // line's height was used.
  const Rect line{5, 18, 100, 20};
  // In the row at the end of the text, the count of 3 equals the location, so the next character's
  // box is skipped although it is present, and the caret lands at 28. At location 0 there is no
  // previous character to try. In the rows that take the caret from the line, a count of 0 rules
  // out the next character and no box exists for the previous one, which leaves the line's box
  // alone.
  return {
      {"selection's own box",
       {{{3, 0}, at3}},
       {},
       3,
       0,
       "AXTextField",
       std::nullopt,
       10,
       AxCaret{{10, 20, 1, 16}, std::nullopt, false}},
      {"text area is multiline without a line number",
       {{{3, 0}, at3}},
       {},
       3,
       0,
       "AXTextArea",
       std::nullopt,
       10,
       AxCaret{{10, 20, 1, 16}, std::nullopt, true}},
      {"selection with length",
       {{{3, 4}, Rect{10, 20, 40, 16}}},
       {},
       3,
       4,
       "AXTextField",
       std::nullopt,
       10,
       AxCaret{{10, 20, 40, 16}, std::nullopt, false}},
      {"negative length reads as empty",
       {{{3, 0}, at3}},
       {},
       3,
       -2,
       "AXTextField",
       std::nullopt,
       10,
       AxCaret{{10, 20, 1, 16}, std::nullopt, false}},
      {"negative location", {{{3, 0}, at3}}, {}, -1, 0, "AXTextField", std::nullopt, 10, fail(R::NoRange)},
      {"empty selection takes the next character",
       {{{3, 1}, next}},
       {},
       3,
       0,
       "AXTextField",
       std::nullopt,
       10,
       AxCaret{{30, 20, 7, 16}, std::nullopt, false}},
      {"unknown count still probes the next character",
       {{{3, 1}, next}},
       {},
       3,
       0,
       "AXTextField",
       std::nullopt,
       std::nullopt,
       AxCaret{{30, 20, 7, 16}, std::nullopt, false}},
      {"at the end: right edge of the previous character",
       {{{3, 1}, next}, {{2, 1}, previous}},
       {},
       3,
       0,
       "AXTextField",
       std::nullopt,
       3,
       AxCaret{{28, 20, 1, 16}, std::nullopt, false}},
      {"flat next box does not count",
       {{{3, 1}, Rect{30, 20, 7, 0}}, {{2, 1}, previous}},
       {},
       3,
       0,
       "AXTextField",
       std::nullopt,
       10,
       AxCaret{{28, 20, 1, 16}, std::nullopt, false}},
      {"no previous character at location 0",
       {{{0, 1}, Rect{30, 20, 7, 0}}},
       {},
       0,
       0,
       "AXTextField",
       std::nullopt,
       0,
       fail(R::NoBounds)},
      {"line rectangle gives the height",
       {{{3, 0}, at3}, {{0, 5}, line}},
       {{0, TextRange{0, 5}}},
       3,
       0,
       "AXTextArea",
       0,
       10,
       AxCaret{{10, 20, 1, 20}, CaretRect{5, 18, 100, 20}, false}},
      {"caret taken from the line",
       {{{6, 5}, line}},
       {{2, TextRange{6, 5}}},
       8,
       0,
       "AXTextArea",
       2,
       0,
       AxCaret{{5, 18, 100, 20}, CaretRect{5, 18, 100, 20}, true}},
      {"flat-width line is widened",
       {{{6, 5}, Rect{5, 18, 0, 20}}},
       {{1, TextRange{6, 5}}},
       8,
       0,
       "AXTextArea",
       1,
       0,
       AxCaret{{5, 18, 1, 20}, CaretRect{5, 18, 1, 20}, true}},
      {"no line rectangle keeps the caret",
       {{{3, 0}, at3}},
       {},
       3,
       0,
       "AXTextField",
       1,
       10,
       AxCaret{{10, 20, 1, 16}, std::nullopt, true}},
      {"line 0 without a rectangle is single line",
       {{{3, 0}, at3}},
       {{0, TextRange{0, 5}}},
       3,
       0,
       "AXTextArea",
       0,
       10,
       AxCaret{{10, 20, 1, 16}, std::nullopt, false}},
      {"empty field with no rectangles",
       {},
       {{0, TextRange{0, 0}}},
       0,
       0,
       "AXTextField",
       0,
       0,
       fail(R::NoBounds)},
      {"negative line number counts as none",
       {{{3, 0}, at3}},
       {},
       3,
       0,
       "AXTextArea",
       -1,
       10,
       AxCaret{{10, 20, 1, 16}, std::nullopt, true}},
  };
}

TEST(CaretFromRange, Table) {
  for (const auto& c : range_cases()) {
    SCOPED_TRACE(c.name);
    FakeAccessibility ax;
    Node node{.role = c.role, .bounds = c.bounds, .line_ranges = c.lines};
    // The node's id must match the Element passed below. Trust, focus and a selection are not set
    // up, because caret_from_range takes the selection as arguments.
    ax.set_node(10, std::move(node));
    auto got = caret_from_range(ax, Element{10}, c.location, c.length, c.role, c.line_number, c.count);
    // Stops before the value or the error is read from the wrong side, and prints the reason when
    // a caret was expected.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? "caret" : caret_reason_text(got.error()));
    if (got) {
      // The parts are compared one by one, so a failure points at the caret, the line or the flag.
      EXPECT_EQ(got->caret, c.expected->caret);
      EXPECT_EQ(got->line, c.expected->line);
      EXPECT_EQ(got->multiline, c.expected->multiline);
    } else {
      EXPECT_EQ(caret_reason_text(got.error()), caret_reason_text(c.expected.error()));
    }
  }
}

// A node that can be measured: an empty selection at 3 with a box of its own. With a role other
// than AXTextArea it leads to the field_caret expected below.
Node editable(std::string role, std::optional<std::uint64_t> parent = std::nullopt) {
  return Node{.parent = parent,
              .role = std::move(role),
              .selected_range = TextRange{3, 0},
              .bounds = {{{3, 0}, Rect{10, 20, 0, 16}}}};
}

// A node with no selection and no boxes. Even under an editable role it gives no caret, so the
// walk has to pass it.
Node plain(std::string role, std::optional<std::uint64_t> parent) {
  return Node{.parent = parent, .role = std::move(role)};
}

// The setup function fills a fresh fake before the query runs, so a case lists only what differs
// from an empty tree.
struct QueryCase {
  std::string name;
  std::function<void(FakeAccessibility&)> setup;
  std::expected<AxCaret, CaretReason> expected;
};

TEST(QueryFocusedCaret, Table) {
  using R = CaretReason;
  auto fail = [](CaretReason r) { return std::unexpected(r); };
  // The node's box is 0 wide, and the expected width of 1 comes from the widening in
  // caret_from_range.
  const AxCaret field_caret{{10, 20, 1, 16}, std::nullopt, false};
  const std::vector<QueryCase> cases = {
      {"untrusted", [](FakeAccessibility& ax) { ax.set_trusted(false); }, fail(R::Permission)},
      {"no system-wide element", [](FakeAccessibility& ax) { ax.set_system_wide_available(false); },
       fail(R::NoSystem)},
      {"nothing focused", [](FakeAccessibility&) {}, fail(R::NoFocus)},
      {"focused text field",
       [](FakeAccessibility& ax) {
         ax.set_node(1, editable("AXTextField"));
         ax.set_focused(1);
       },
       field_caret},
      {"secure role",
       [](FakeAccessibility& ax) {
         ax.set_node(1, editable("AXSecureTextField"));
         ax.set_focused(1);
       },
       fail(R::Secure)},
      {"secure subrole wins over an editable role",
       [](FakeAccessibility& ax) {
         // This node has an editable role, a selection and a box, so it would give a caret if the
         // secure check did not come first.
         ax.set_node(1, Node{.role = "AXTextField",
                             .subrole = "AXSecureTextField",
                             .selected_range = TextRange{3, 0},
                             .bounds = {{{3, 0}, Rect{10, 20, 0, 16}}}});
         ax.set_focused(1);
       },
       fail(R::Secure)},
      {"role mentioning secure in any case",
       [](FakeAccessibility& ax) {
         // The focused group is harmless by itself; the secure parent, met on the second step,
         // ends the search.
         ax.set_node(1, plain("AXGroup", 2));
         ax.set_node(2, plain("MySECUREPanel", std::nullopt));
         ax.set_focused(1);
       },
       fail(R::Secure)},
      {"editable ancestor",
       [](FakeAccessibility& ax) {
         ax.set_node(1, plain("AXStaticText", 2));
         ax.set_node(2, Node{.parent = 3});  // no role: skipped
         ax.set_node(3, editable("AXComboBox"));
         ax.set_focused(1);
       },
       field_caret},
      {"editable role without a selection goes up",
       [](FakeAccessibility& ax) {
         // The role is editable but the node has no selection, so the caret must come from the
         // parent.
         ax.set_node(1, plain("AXTextField", 2));
         ax.set_node(2, editable("AXSearchField"));
         ax.set_focused(1);
       },
       field_caret},
      {"fifth element is still examined",
       [](FakeAccessibility& ax) {
         // Nodes 1 to 4 each point to the next, which makes node 5 the last one that kMaxAncestors
         // allows.
         for (std::uint64_t i = 1; i <= 4; ++i) ax.set_node(i, plain("AXGroup", i + 1));
         ax.set_node(5, editable("AXTextField"));
         ax.set_focused(1);
       },
       field_caret},
      {"sixth element is too far",
       [](FakeAccessibility& ax) {
         // Nodes 1 to 5 use up the limit, so the text field in node 6 is not reached.
         for (std::uint64_t i = 1; i <= 5; ++i) ax.set_node(i, plain("AXGroup", i + 1));
         ax.set_node(6, editable("AXTextField"));
         ax.set_focused(1);
       },
       fail(R::NoEditableCaret)},
      {"top of the tree",
       [](FakeAccessibility& ax) {
         ax.set_node(1, plain("AXButton", std::nullopt));
         ax.set_focused(1);
       },
       fail(R::NoEditableCaret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps trust, focus and nodes from leaking into the next.
    FakeAccessibility ax;
    c.setup(ax);
    auto got = query_focused_caret(ax);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? "caret" : caret_reason_text(got.error()));
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(caret_reason_text(got.error()), caret_reason_text(c.expected.error()));
    }
  }
}

TEST(QueryFocusedCaret, BoundsEveryReadAndAsksNothingWhenUntrusted) {
  FakeAccessibility ax;
  ax.set_node(1, editable("AXTextField"));
  ax.set_focused(1);
  ASSERT_TRUE(query_focused_caret(ax));
  // The timeout must have been set on the way to a successful answer, since query_focused_caret
  // ignores a failure to set it.
  EXPECT_EQ(ax.messaging_timeout(), kMessagingTimeoutSeconds);

  FakeAccessibility untrusted;
  untrusted.set_trusted(false);
  EXPECT_FALSE(query_focused_caret(untrusted));
  // The recorded calls prove that the trust question was the only one asked: no system-wide
  // element, no timeout and no focus.
  EXPECT_EQ(untrusted.calls(), std::vector<std::string>{"trusted"});
}

}  // namespace
}  // namespace virelant::live::caret
