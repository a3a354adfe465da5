#pragma once
// Scriptable Accessibility for tests: a tree of elements with the attributes
// a test sets, a focused element, the trust flag, a log of every call and an
// optional hook run at each call (outside the fake's lock, so a hook may
// block or change the fake).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility/accessibility.hpp"

namespace virelant::platform::accessibility {

class FakeAccessibility final : public Accessibility {
 public:
  // Missing attributes answer NoValue; missing parameterised entries
  // answer IllegalArgument.
  struct Node {
    std::optional<std::uint64_t> parent;
    std::optional<std::string> role;
    std::optional<std::string> subrole;
    std::optional<TextRange> selected_range;
    std::optional<std::int64_t> line_number;
    std::optional<std::int64_t> character_count;
    std::map<std::pair<std::int64_t, std::int64_t>, Rect> bounds;  // (location, length) -> rect
    std::map<std::int64_t, TextRange> line_ranges;
  };

  static constexpr std::uint64_t kSystemWideId = ~std::uint64_t{0};

  void set_trusted(bool trusted);
  void set_system_wide_available(bool available);
  // Adds (or replaces) the element `id`; 0 and kSystemWideId are reserved.
  void set_node(std::uint64_t id, Node node);
  // nullopt: nothing is focused (NoValue).
  void set_focused(std::optional<std::uint64_t> id);
  // Called with the call's name ("trusted", "AXRole", ...) before it answers.
  void set_hook(std::function<void(std::string_view call)> hook);

  std::vector<std::string> calls() const;
  std::optional<double> messaging_timeout() const;

  bool is_process_trusted() override;
  std::expected<Element, AxError> system_wide_element() override;
  std::expected<void, AxError> set_messaging_timeout(Element element, double seconds) override;
  std::expected<Element, AxError> focused_element(Element system_wide) override;
  std::expected<Element, AxError> parent(Element element) override;
  std::expected<std::string, AxError> role(Element element) override;
  std::expected<std::string, AxError> subrole(Element element) override;
  std::expected<TextRange, AxError> selected_text_range(Element element) override;
  std::expected<std::int64_t, AxError> insertion_point_line_number(Element element) override;
  std::expected<std::int64_t, AxError> number_of_characters(Element element) override;
  std::expected<Rect, AxError> bounds_for_range(Element element, TextRange range) override;
  std::expected<TextRange, AxError> range_for_line(Element element, std::int64_t line) override;

 private:
  // Logs the call, runs the hook, then answers `read` under the lock.
  template <class Read>
  auto call(std::string_view name, Read read);
  const Node* find(Element element) const;

  mutable std::mutex mutex_;
  std::function<void(std::string_view)> hook_;
  std::vector<std::string> calls_;
  std::map<std::uint64_t, Node> nodes_;
  std::optional<std::uint64_t> focused_;
  std::optional<double> timeout_;
  bool trusted_ = true;
  bool system_wide_ = true;
};

}  // namespace virelant::platform::accessibility
