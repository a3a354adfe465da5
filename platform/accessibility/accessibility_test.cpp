#include "platform/accessibility/accessibility.hpp"

#include <gtest/gtest.h>

#include "platform/accessibility/fake_accessibility.hpp"

namespace virelant::platform::accessibility {
namespace {

TEST(SystemAccessibility, AnswersAsAnUntrustedProcess) {
  auto ax = system_accessibility();
  ASSERT_TRUE(ax);
  EXPECT_FALSE(ax->is_process_trusted());
  EXPECT_EQ(ax->system_wide_element().error(), AxError::ApiDisabled);
  const Element any{1};
  EXPECT_EQ(ax->set_messaging_timeout(any, 0.2).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->focused_element(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->parent(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->role(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->subrole(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->selected_text_range(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->insertion_point_line_number(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->number_of_characters(any).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->bounds_for_range(any, {0, 0}).error(), AxError::ApiDisabled);
  EXPECT_EQ(ax->range_for_line(any, 0).error(), AxError::ApiDisabled);
  EXPECT_FALSE(ax_error_text(AxError::ApiDisabled).empty());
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
  EXPECT_EQ(ax.bounds_for_range(Element{2}, {3, 1}).error(), AxError::IllegalArgument);
  EXPECT_EQ(ax.range_for_line(Element{2}, 0), (TextRange{0, 5}));
  EXPECT_EQ(ax.number_of_characters(Element{2}).error(), AxError::NoValue);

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
  EXPECT_EQ(ax.role(Element{5}), "AXTextArea");
  EXPECT_TRUE(ax.is_process_trusted());
  EXPECT_EQ(ax.calls(), (std::vector<std::string>{"AXRole", "trusted"}));
}

}  // namespace
}  // namespace virelant::platform::accessibility
