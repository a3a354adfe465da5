#pragma once
// Finding the focused text caret through the Accessibility interface: the
// focused element or its nearest editable ancestor, and the caret's
// rectangle from its selection, with fallbacks for empty selections.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/accessibility/accessibility.hpp"
#include "server/live/caret_geometry.hpp"

namespace virelant::live::caret {

// Seconds each Accessibility read may take before it fails.
inline constexpr double kMessagingTimeoutSeconds = 0.2;
// Elements examined, the focused one included, before giving up.
inline constexpr int kMaxAncestors = 5;

std::expected<AxCaret, CaretReason> query_focused_caret(platform::accessibility::Accessibility& ax);

// The caret of an editable `element` whose selection starts at `location`
// and spans `length`.
std::expected<AxCaret, CaretReason> caret_from_range(platform::accessibility::Accessibility& ax,
                                                     platform::accessibility::Element element,
                                                     std::int64_t location, std::int64_t length,
                                                     std::string_view role,
                                                     std::optional<std::int64_t> line_number,
                                                     std::optional<std::int64_t> character_count);

}  // namespace virelant::live::caret
