#pragma once
// Stand-in for the macOS Accessibility attribute reads that caret following
// makes on the focused text element: the trust check, the system-wide
// element with its messaging timeout, the focused element, its parents,
// role and subrole, the selected text range, insertion point line number,
// number of characters, and the parameterised bounds-for-range and
// range-for-line reads.
//
// Linux: the same facts come from the desktop's accessibility bus (AT-SPI 2,
// atspi_accessibility.hpp). Trust is the session's accessibility switch;
// without it, or without an accessibility bus, the process answers as a Mac
// process without the grant: the trust check is false and reads fail with
// ApiDisabled, so callers report the caret as unavailable for lack of
// permission.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::platform::accessibility {

// A UI element as the implementation identifies it; only meaningful to the
// implementation that handed it out.
struct Element {
  std::uint64_t id = 0;
  bool operator==(const Element&) const = default;
};

struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// Global screen coordinates in points, origin top left of the main display
// (on X11: root window pixels, the space of the displays' origins).
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// The Accessibility failures a read can end with.
enum class AxError {
  ApiDisabled,           // the process is not trusted
  NoValue,               // the attribute exists but holds nothing
  AttributeUnsupported,  // the element has no such attribute
  CannotComplete,        // the application did not answer in time
  IllegalArgument,       // bad parameter, such as a range out of bounds
  Failure,               // anything else
};

std::string_view ax_error_text(AxError error);

// Element reads, each bounded by the messaging timeout of the system-wide
// element. Implementations are thread-safe.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may use the Accessibility interface.
  virtual bool is_process_trusted() = 0;
  virtual std::expected<Element, AxError> system_wide_element() = 0;
  virtual std::expected<void, AxError> set_messaging_timeout(Element element, double seconds) = 0;

  virtual std::expected<Element, AxError> focused_element(Element system_wide) = 0;
  virtual std::expected<Element, AxError> parent(Element element) = 0;
  virtual std::expected<std::string, AxError> role(Element element) = 0;
  virtual std::expected<std::string, AxError> subrole(Element element) = 0;
  virtual std::expected<TextRange, AxError> selected_text_range(Element element) = 0;
  virtual std::expected<std::int64_t, AxError> insertion_point_line_number(Element element) = 0;
  virtual std::expected<std::int64_t, AxError> number_of_characters(Element element) = 0;
  virtual std::expected<Rect, AxError> bounds_for_range(Element element, TextRange range) = 0;
  virtual std::expected<TextRange, AxError> range_for_line(Element element, std::int64_t line) = 0;
};

// This system's implementation, for the session the process runs in.
std::shared_ptr<Accessibility> system_accessibility();

}  // namespace virelant::platform::accessibility
