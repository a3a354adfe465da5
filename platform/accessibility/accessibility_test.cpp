/*
 * Tests the accessibility reads at three levels: the AT-SPI implementation against a GTK window on
 * a virtual X display, the plain functions that check reported numbers, and the scripted fake. The
 * session test is one sequence driven by xdotool, where later steps depend on the focus, the typed
 * text and the switch left by earlier ones. It is skipped when the display or the session cannot
 * be started. Input reaches the window asynchronously, so focus and selection are polled before
 * exact values are compared.
 */
#include "platform/accessibility/accessibility.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "platform/accessibility/atspi_accessibility.hpp"
#include "platform/accessibility/fake_accessibility.hpp"
#include "platform/accessibility/reported_numbers.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/xvfb.hpp"

namespace virelant::platform::accessibility {
namespace {

using namespace std::chrono_literals;

// Every read of an implementation that was never trusted.
void expect_untrusted_reads(Accessibility& ax) {
  // The id is arbitrary. ApiDisabled is expected for it, so missing trust has to win over any
  // complaint about an unknown element.
  const Element any{1};
  EXPECT_EQ(ax.system_wide_element().error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.set_messaging_timeout(any, 0.2).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.focused_element(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.parent(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.role(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.subrole(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.selected_text_range(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.insertion_point_line_number(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.number_of_characters(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.bounds_for_range(any, {0, 0}).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax.range_for_line(any, 0).error(), AxError::ApiDisabled);
}

// X input from the test, as a user would give it.
void xdotool(const std::string& display, std::vector<std::string> args) {
  // env sets DISPLAY for the xdotool process alone, leaving the environment of the test process as
  // it was.
  args.insert(args.begin(), {"env", "DISPLAY=" + display, "xdotool"});
  auto r = testkit::run_command(std::move(args));
  // A fatal assertion in a helper returns from the helper only; the calling test is marked failed
  // but carries on.
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error());
}

void click(const std::string& display, const testkit::ScreenBox& box) {
  // A left click in the middle of the box moves the keyboard focus there, so typing that follows
  // lands in that field.
  xdotool(display,
          {"mousemove", std::to_string(box.center_x()), std::to_string(box.center_y()), "click", "1"});
}

// The focused element once `role` answers `wanted` for it.
std::optional<Element> focused_with_role(Accessibility& ax, std::string_view wanted) {
  // Stays empty on timeout, because only a focused element with the wanted role is stored.
  // Checking the role also keeps a previously focused element of another role from being returned
  // while the focus change is still on its way.
  std::optional<Element> found;
  testkit::wait_until(
      [&] {
        auto system = ax.system_wide_element();
        if (!system) return false;
        auto focused = ax.focused_element(*system);
        // A failed role read compares unequal to the wanted text, so it leads to another try
        // instead of an error.
        if (focused && ax.role(*focused) == wanted) found = *focused;
        return found.has_value();
      },
      5s, 50ms);
  return found;
}

// The session's switch is the trust, read and never turned on; the focused
// field of a GTK window, found and then followed, answers its role, caret,
// lines and rectangles in screen coordinates.
TEST(AtspiAccessibility, FollowsTheFocusedFieldOfTheSession) {
  // Without a bus address there is no session to ask, which has to look the same as a process
  // without the grant.
  auto nobody = atspi_accessibility(std::nullopt);
  EXPECT_FALSE(nobody->is_process_trusted());
  expect_untrusted_reads(*nobody);
  EXPECT_FALSE(ax_error_text(AxError::ApiDisabled).empty());

  auto xvfb = testkit::Xvfb::shared();
  if (!xvfb) GTEST_SKIP() << xvfb.error();
  const std::string display = (*xvfb)->display();
  auto session = testkit::AccessibilitySession::start(display);
  if (!session) GTEST_SKIP() << session.error();
  // This one object is kept through the whole test, so it has to notice the switch going on and
  // off without being recreated.
  auto ax = atspi_accessibility(session->bus_address());

  // Asking does not start the launcher; without it the switch is off.
  EXPECT_FALSE(ax->is_process_trusted());
  EXPECT_FALSE(session->launcher_running());
  // Writing the switch starts the launcher even when the value is false. This separates "launcher
  // running, switch off" from the earlier "no launcher", and both must count as untrusted.
  ASSERT_TRUE(session->set_enabled(false));
  EXPECT_TRUE(session->launcher_running());
  EXPECT_FALSE(ax->is_process_trusted());
  expect_untrusted_reads(*ax);

  ASSERT_TRUE(session->set_enabled(true));
  const auto a11y_bus = session->accessibility_bus_address();
  ASSERT_TRUE(a11y_bus);
  // AT-SPI libraries take the bus address from this variable, so it is set before the window is
  // shown.
  const testkit::ScopedEnv bus_env("AT_SPI_BUS_ADDRESS", *a11y_bus);
  auto window = session->show_text_window();
  ASSERT_TRUE(window) << window.error();

  // Focused and typed into before anything listened for focus changes.
  click(display, window->entry);
  xdotool(display, {"type", "--delay", "20", "abc"});
  ASSERT_TRUE(ax->is_process_trusted());
  auto system = ax->system_wide_element();
  ASSERT_TRUE(system);
  EXPECT_TRUE(ax->set_messaging_timeout(*system, 0.2));
  EXPECT_EQ(ax->set_messaging_timeout(*system, 0).error(), AxError::IllegalArgument);
  // NaN compares false with every number, so a plain "zero or less" test would let it through.
  EXPECT_EQ(ax->set_messaging_timeout(*system, std::nan("")).error(), AxError::IllegalArgument);

  auto entry = focused_with_role(*ax, "AXTextField");
  ASSERT_TRUE(entry) << "the entry focused before the first question was not found";
  EXPECT_EQ(ax->subrole(*entry).error(), AxError::NoValue);
  // After "abc" the caret stands behind the third character: offset 3, nothing selected.
  EXPECT_EQ(ax->selected_text_range(*entry), (TextRange{3, 0}));
  EXPECT_EQ(ax->number_of_characters(*entry), 3);
  EXPECT_EQ(ax->insertion_point_line_number(*entry), 0);
  EXPECT_EQ(ax->range_for_line(*entry, 0), (TextRange{0, 3}));
  // A line past the last one is an error, not an empty range.
  EXPECT_EQ(ax->range_for_line(*entry, 1).error(), AxError::IllegalArgument);
  // Offset 3 is the end of the text, where no character has a box of its own, yet the empty range
  // must still give a caret rectangle with no width and a real height.
  auto caret = ax->bounds_for_range(*entry, {3, 0});
  auto typed = ax->bounds_for_range(*entry, {0, 3});
  ASSERT_TRUE(caret && typed);
  EXPECT_EQ(caret->width, 0);
  EXPECT_GT(caret->height, 0);
  EXPECT_TRUE(window->entry.contains(caret->x, caret->y)) << caret->x << "," << caret->y;
  EXPECT_TRUE(window->entry.contains(typed->x, typed->y)) << typed->x << "," << typed->y;
  // The right edge of "abc" and the caret behind it are the same place, give or take one point of
  // rounding.
  EXPECT_NEAR(typed->x + typed->width, caret->x, 1);
  // The entry's parents lead out of it.
  auto parent = ax->parent(*entry);
  ASSERT_TRUE(parent);
  EXPECT_NE(*parent, *entry);
  EXPECT_EQ(ax->role(*parent), "AXUnknown");

  // Focus changes are followed: the text view, on its second line, with
  // two characters selected backwards.
  click(display, window->text);
  xdotool(display, {"type", "--delay", "20", "one"});
  xdotool(display, {"key", "Return"});
  xdotool(display, {"type", "--delay", "20", "two"});
  xdotool(display, {"key", "shift+Left", "shift+Left"});
  auto text = focused_with_role(*ax, "AXTextArea");
  ASSERT_TRUE(text) << "the text view's focus was not followed";
  // xdotool can return before the window has handled the keys, so the selection is polled. "one",
  // a newline and "two" make 7 characters; two steps left from offset 7 select offsets 5 and 6,
  // giving {5, 2}.
  ASSERT_TRUE(testkit::wait_until([&] { return ax->selected_text_range(*text) == TextRange{5, 2}; }, 5s));
  EXPECT_EQ(ax->number_of_characters(*text), 7);
  EXPECT_EQ(ax->insertion_point_line_number(*text), 1);
  EXPECT_EQ(ax->range_for_line(*text, 0), (TextRange{0, 4}));
  EXPECT_EQ(ax->range_for_line(*text, 1), (TextRange{4, 3}));
  auto first = ax->bounds_for_range(*text, {0, 4});
  auto second = ax->bounds_for_range(*text, {4, 3});
  ASSERT_TRUE(first && second);
  // y grows downwards, so the second line has the larger value.
  EXPECT_GT(second->y, first->y);
  EXPECT_TRUE(window->text.contains(second->x, second->y)) << second->x << "," << second->y;

  click(display, window->password);
  // The focus was last on an AXTextArea, so the first entry, which has the same role as this
  // field, cannot be picked up as a stale match.
  auto password = focused_with_role(*ax, "AXTextField");
  ASSERT_TRUE(password);
  EXPECT_NE(*password, *entry);
  EXPECT_EQ(ax->subrole(*password), "AXSecureTextField");

  // Trust has to be withdrawn while the window is still open and its elements are already known.
  ASSERT_TRUE(session->set_enabled(false));
  EXPECT_FALSE(ax->is_process_trusted());
}

// An application's offsets and boxes are taken only when they describe
// some text or some place, whatever 32-bit numbers it answers.
TEST(ReportedNumbers, RangesAndBoxesThatDoNotFitAreRefused) {
  // Start and end become location and length, so 3..8 gives {3, 5}. A range is refused when the
  // start is negative, the end lies before the start, or the end exceeds INT_MAX.
  const struct {
    std::int64_t start, end;
    std::optional<TextRange> taken;
  } ranges[] = {
      {0, 0, TextRange{0, 0}},
      {3, 8, TextRange{3, 5}},
      {0, INT_MAX, TextRange{0, INT_MAX}},
      {INT_MAX, INT_MAX, TextRange{INT_MAX, 0}},
      {INT_MIN, INT_MAX, std::nullopt},
      {-1, 4, std::nullopt},
      {5, 4, std::nullopt},
      {INT_MAX, 0, std::nullopt},
      {0, std::int64_t{INT_MAX} + 1, std::nullopt},
      {-5, -1, std::nullopt},
  };
  for (const auto& r : ranges) EXPECT_EQ(reported_range(r.start, r.end), r.taken) << r.start << ".." << r.end;

  // A box is taken when its sizes are not negative and both its origin and its far edges fit in 32
  // bits. INT_MAX - 10 plus width 10 ends exactly at INT_MAX and passes; INT_MAX plus 1 does not.
  // Negative origins are fine.
  const struct {
    std::int64_t x, y, width, height;
    bool taken;
  } boxes[] = {
      {300, 200, 2, 18, true},                      // a caret
      {-40, -10, 50, 20, true},                     // partly off the screen
      {0, 0, 0, 0, true},                           // empty
      {INT_MAX - 10, 0, 10, 1, true},               // ending at the last coordinate
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, true},   // from the first
      {INT_MAX, 0, 1, 1, false},                    // right edge past the last
      {0, INT_MAX, 1, 1, false},                    // bottom edge past the last
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX, false},  // both
      {300, 200, -1, 18, false},                    // negative width
      {300, 200, 2, INT_MIN, false},                // negative height
      {std::int64_t{INT_MIN} - 1, 0, 1, 1, false},  // before the first coordinate
  };
  for (const auto& b : boxes) {
    const auto rect = reported_rect(b.x, b.y, b.width, b.height);
    EXPECT_EQ(rect.has_value(), b.taken) << b.x << "," << b.y << " " << b.width << "x" << b.height;
    if (rect) {
      // A double holds any 32-bit integer exactly, so plain equality is enough here.
      EXPECT_EQ(*rect, (Rect{double(b.x), double(b.y), double(b.width), double(b.height)}));
    }
  }
}

TEST(FakeAccessibility, AnswersWhatTheTestScripted) {
  FakeAccessibility ax;
  FakeAccessibility::Node field{.parent = 1,
                                .role = "AXTextField",
                                .selected_range = TextRange{3, 0},
                                .bounds = {{{3, 0}, Rect{10, 20, 0, 16}}},
                                .line_ranges = {{0, TextRange{0, 5}}}};
  ax.set_node(1, FakeAccessibility::Node{.role = "AXWindow"});
  ax.set_node(2, std::move(field));

  auto system = ax.system_wide_element();
  ASSERT_TRUE(system);
  // Until a focus is scripted, the read reports an empty attribute, not a failure.
  EXPECT_EQ(ax.focused_element(*system).error(), AxError::NoValue);
  ax.set_focused(2);
  ASSERT_EQ(ax.focused_element(*system), Element{2});
  EXPECT_TRUE(ax.set_messaging_timeout(*system, 0.2));
  EXPECT_EQ(ax.messaging_timeout(), 0.2);

  EXPECT_EQ(ax.role(Element{2}), "AXTextField");
  EXPECT_EQ(ax.subrole(Element{2}).error(), AxError::NoValue);
  EXPECT_EQ(ax.parent(Element{2}), Element{1});
  EXPECT_EQ(ax.parent(Element{1}).error(), AxError::NoValue);
  EXPECT_EQ(ax.selected_text_range(Element{2}), (TextRange{3, 0}));
  EXPECT_EQ(ax.bounds_for_range(Element{2}, {3, 0}), (Rect{10, 20, 0, 16}));
  // Bounds are scripted for the exact range. {3, 1} starts at the same offset as {3, 0} but has no
  // entry, so it is refused.
  EXPECT_EQ(ax.bounds_for_range(Element{2}, {3, 1}).error(), AxError::IllegalArgument);
  EXPECT_EQ(ax.range_for_line(Element{2}, 0), (TextRange{0, 5}));
  EXPECT_EQ(ax.number_of_characters(Element{2}).error(), AxError::NoValue);

  // Done while the fake is still trusted, so the failure comes from the missing element and not
  // from lost trust.
  ax.set_system_wide_available(false);
  EXPECT_FALSE(ax.system_wide_element());
  ax.set_trusted(false);
  EXPECT_FALSE(ax.is_process_trusted());
}

TEST(FakeAccessibility, RunsTheHookOutsideItsLockAndLogsCalls) {
  FakeAccessibility ax;
  ax.set_node(5, FakeAccessibility::Node{.role = "AXButton"});
  // A hook that changes the fake must not deadlock.
  ax.set_hook([&](std::string_view name) {
    if (name == "AXRole") ax.set_node(5, FakeAccessibility::Node{.role = "AXTextArea"});
  });
  // The hook replaces node 5 before the role is looked up, so the answer is the new AXTextArea and
  // not the AXButton set first.
  EXPECT_EQ(ax.role(Element{5}), "AXTextArea");
  EXPECT_TRUE(ax.is_process_trusted());
  // Calls are logged in order, reads under their attribute name. Neither set_node call, including
  // the one made by the hook, leaves an entry.
  EXPECT_EQ(ax.calls(), (std::vector<std::string>{"AXRole", "trusted"}));
}

}  // namespace
}  // namespace virelant::platform::accessibility
