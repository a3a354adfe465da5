/*
 * Walks from the focused element up through its parents to a text control with a readable
 * selection, then turns that selection into a rectangle in screen coordinates. A secure element
 * ends the walk before its selection is read. The rectangle comes from the selection, from a
 * neighbouring character when the selection is empty, or from the line with the insertion point. A
 * failed read counts as a missing value and leads to the next fallback or to a reason.
 */
#include "server/live/caret_query.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace virelant::live::caret {
namespace {

using platform::accessibility::Accessibility;
using platform::accessibility::Element;
using platform::accessibility::Rect;
using platform::accessibility::TextRange;

constexpr std::array<std::string_view, 4> kEditableRoles = {"AXTextField", "AXSearchField", "AXTextArea",
                                                            "AXComboBox"};

// A rectangle counts only when it was read and has some height.
std::optional<CaretRect> bounds(Accessibility& ax, Element element, std::int64_t location,
                                std::int64_t length) {
  auto r = ax.bounds_for_range(element, TextRange{location, length});
  // The negated test also drops a NaN height. A zero width is let through, and callers widen it to
  // 1.
  if (!r || !(r->height > 0)) return std::nullopt;
  return CaretRect{r->x, r->y, r->width, r->height};
}

// A role such as "MySECUREPanel" counts through its lower-case form. The lambda takes unsigned
// char because std::tolower is undefined for negative char values.
bool is_secure(const std::optional<std::string>& role, const std::optional<std::string>& subrole) {
  if (subrole == "AXSecureTextField" || role == "AXSecureTextField") return true;
  if (!role) return false;
  std::string lower(*role);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("secure") != std::string::npos;
}

template <class T, class E>
std::optional<T> value(std::expected<T, E> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::expected<AxCaret, CaretReason> caret_from_range(Accessibility& ax, Element element,
                                                     std::int64_t location, std::int64_t length,
                                                     std::string_view role,
                                                     std::optional<std::int64_t> line_number,
                                                     std::optional<std::int64_t> character_count) {
  if (location < 0) return std::unexpected(CaretReason::NoRange);
  // A length of -2 becomes 0 and so gets the fallbacks for an empty selection.
  length = std::max<std::int64_t>(length, 0);

  std::optional<CaretRect> caret = bounds(ax, element, location, length);
  if (!caret && length == 0) {
    // An empty selection often has no box of its own: take the next
    // character's, else stand at the right edge of the previous one.
    if (!character_count || location < *character_count) caret = bounds(ax, element, location, 1);
    if (!caret && location > 0) {
      if (auto previous = bounds(ax, element, location - 1, 1)) {
        // A previous box at x 20 that is 8 wide puts the caret at x 28. Its zero width is raised
        // to 1 below.
        caret = CaretRect{previous->x + previous->width, previous->y, 0, previous->height};
      }
    }
  }

  if (line_number && *line_number >= 0) {
    std::optional<CaretRect> line;
    if (auto range = ax.range_for_line(element, *line_number))
      line = bounds(ax, element, range->location, range->length);
    const bool multiline = *line_number > 0;
    if (line) {
      line->width = std::max(line->width, 1.0);
      // The caret keeps its own position and width but takes the line's height. With no caret box,
      // the whole line box stands in for it.
      CaretRect result{
          .x = caret ? caret->x : line->x,
          .y = caret ? caret->y : line->y,
          .width = std::max(caret ? caret->width : line->width, 1.0),
          .height = line->height,
      };
      return AxCaret{result, line, multiline};
    }
    if (!caret) return std::unexpected(CaretReason::NoBounds);
    caret->width = std::max(caret->width, 1.0);
    return AxCaret{*caret, std::nullopt, multiline};
  }

  if (!caret) return std::unexpected(CaretReason::NoBounds);
  caret->width = std::max(caret->width, 1.0);
  return AxCaret{*caret, std::nullopt, role == "AXTextArea"};
}

std::expected<AxCaret, CaretReason> query_focused_caret(Accessibility& ax) {
  // Asked first, so that an untrusted process makes no other Accessibility call.
  if (!ax.is_process_trusted()) return std::unexpected(CaretReason::Permission);
  auto system = ax.system_wide_element();
  if (!system) return std::unexpected(CaretReason::NoSystem);
  // Without the timeout a hung application would stall the worker for the
  // system default of several seconds; a failure to set it is not fatal.
  (void)ax.set_messaging_timeout(*system, kMessagingTimeoutSeconds);

  auto focused = ax.focused_element(*system);
  if (!focused) return std::unexpected(CaretReason::NoFocus);

  Element element = *focused;
  for (int examined = 1;; ++examined) {
    const auto role = value(ax.role(element));
    const auto subrole = value(ax.subrole(element));
    if (is_secure(role, subrole)) return std::unexpected(CaretReason::Secure);
    // An editable role whose selection cannot be read does not end the search; the walk goes on to
    // the parent.
    if (role && std::ranges::find(kEditableRoles, *role) != kEditableRoles.end()) {
      if (auto range = ax.selected_text_range(element)) {
        return caret_from_range(ax, element, range->location, range->length, *role,
                                value(ax.insertion_point_line_number(element)),
                                value(ax.number_of_characters(element)));
      }
    }
    // The focused element counts as the first, so a limit of 5 follows at most four parents. The
    // limit also ends the walk if parents form a loop.
    if (examined >= kMaxAncestors) break;
    auto parent = ax.parent(element);
    if (!parent) break;
    element = *parent;
  }
  return std::unexpected(CaretReason::NoEditableCaret);
}

}  // namespace virelant::live::caret
