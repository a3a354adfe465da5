/*
 * Setters script the state and the overrides answer from it, with one mutex over all of it. Each
 * override passes its name and a small lambda to call(), which logs the name, runs the hook with
 * no lock held and only then lets the lambda look at the state. A change made by the hook is
 * therefore seen by the very read that triggered it. Setters and the two inspection getters bypass
 * call(), so they neither appear in the log nor run the hook.
 */
#include "platform/accessibility/fake_accessibility.hpp"

namespace virelant::platform::accessibility {

void FakeAccessibility::set_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void FakeAccessibility::set_system_wide_available(bool available) {
  std::lock_guard lock(mutex_);
  system_wide_ = available;
}

// Replaces the whole node and merges nothing: an attribute set earlier and left out of the new
// node has no value afterwards.
void FakeAccessibility::set_node(std::uint64_t id, Node node) {
  std::lock_guard lock(mutex_);
  nodes_[id] = std::move(node);
}

// The id is not checked against nodes_. An id without a node can be focused: focused_element hands
// it out, and reading its role then gives NoValue.
void FakeAccessibility::set_focused(std::optional<std::uint64_t> id) {
  std::lock_guard lock(mutex_);
  focused_ = id;
}

void FakeAccessibility::set_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeAccessibility::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<double> FakeAccessibility::messaging_timeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

// Takes the lock twice, with the hook in the gap. Another thread may change the state or log its
// own call there, so log order is the order in which calls began, not the order in which they were
// answered.
template <class Read>
auto FakeAccessibility::call(std::string_view name, Read read) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(name);
    // A copy, so that set_hook can replace hook_ meanwhile without destroying the function that is
    // running.
    hook = hook_;
  }
  // The mutex is not recursive: a hook that calls set_focused or calls() would deadlock if it were
  // still held here.
  if (hook) hook(name);
  std::lock_guard lock(mutex_);
  // The result is built before the guard is released, so strings are copied out of the nodes under
  // the lock.
  return read();
}

// Takes no lock itself: the caller must hold mutex_, and the pointer is good only while it does,
// since set_node may overwrite the node.
const FakeAccessibility::Node* FakeAccessibility::find(Element element) const {
  auto it = nodes_.find(element.id);
  return it == nodes_.end() ? nullptr : &it->second;
}

bool FakeAccessibility::is_process_trusted() {
  return call("trusted", [&] { return trusted_; });
}

std::expected<Element, AxError> FakeAccessibility::system_wide_element() {
  return call("system_wide", [&]() -> std::expected<Element, AxError> {
    if (!system_wide_) return std::unexpected(AxError::Failure);
    return Element{kSystemWideId};
  });
}

std::expected<void, AxError> FakeAccessibility::set_messaging_timeout(Element element, double seconds) {
  return call("messaging_timeout", [&]() -> std::expected<void, AxError> {
    // The system-wide id passes without a node; other ids need one. The timeout is kept once, not
    // per element, so the last successful call wins.
    if (element.id != kSystemWideId && !find(element)) return std::unexpected(AxError::IllegalArgument);
    timeout_ = seconds;
    return {};
  });
}

std::expected<Element, AxError> FakeAccessibility::focused_element(Element system_wide) {
  return call("AXFocusedUIElement", [&]() -> std::expected<Element, AxError> {
    if (system_wide.id != kSystemWideId) return std::unexpected(AxError::AttributeUnsupported);
    if (!focused_) return std::unexpected(AxError::NoValue);
    return Element{*focused_};
  });
}

std::expected<Element, AxError> FakeAccessibility::parent(Element element) {
  return call("AXParent", [&]() -> std::expected<Element, AxError> {
    const Node* node = find(element);
    if (!node || !node->parent) return std::unexpected(AxError::NoValue);
    return Element{*node->parent};
  });
}

std::expected<std::string, AxError> FakeAccessibility::role(Element element) {
  return call("AXRole", [&]() -> std::expected<std::string, AxError> {
    const Node* node = find(element);
    if (!node || !node->role) return std::unexpected(AxError::NoValue);
    return *node->role;
  });
}

std::expected<std::string, AxError> FakeAccessibility::subrole(Element element) {
  return call("AXSubrole", [&]() -> std::expected<std::string, AxError> {
    const Node* node = find(element);
    if (!node || !node->subrole) return std::unexpected(AxError::NoValue);
    return *node->subrole;
  });
}

std::expected<TextRange, AxError> FakeAccessibility::selected_text_range(Element element) {
  return call("AXSelectedTextRange", [&]() -> std::expected<TextRange, AxError> {
    const Node* node = find(element);
    if (!node || !node->selected_range) return std::unexpected(AxError::NoValue);
    return *node->selected_range;
  });
}

std::expected<std::int64_t, AxError> FakeAccessibility::insertion_point_line_number(Element element) {
  return call("AXInsertionPointLineNumber", [&]() -> std::expected<std::int64_t, AxError> {
    const Node* node = find(element);
    if (!node || !node->line_number) return std::unexpected(AxError::NoValue);
    return *node->line_number;
  });
}

std::expected<std::int64_t, AxError> FakeAccessibility::number_of_characters(Element element) {
  return call("AXNumberOfCharacters", [&]() -> std::expected<std::int64_t, AxError> {
    const Node* node = find(element);
    if (!node || !node->character_count) return std::unexpected(AxError::NoValue);
    return *node->character_count;
  });
}

std::expected<Rect, AxError> FakeAccessibility::bounds_for_range(Element element, TextRange range) {
  return call("AXBoundsForRange", [&]() -> std::expected<Rect, AxError> {
    const Node* node = find(element);
    // An unknown element is a Failure here and in range_for_line, while the plain attributes
    // answer NoValue for it.
    if (!node) return std::unexpected(AxError::Failure);
    // Only the exact pair matches: an entry for (5, 0) does not answer for (5, 1).
    auto it = node->bounds.find({range.location, range.length});
    if (it == node->bounds.end()) return std::unexpected(AxError::IllegalArgument);
    return it->second;
  });
}

std::expected<TextRange, AxError> FakeAccessibility::range_for_line(Element element, std::int64_t line) {
  return call("AXRangeForLine", [&]() -> std::expected<TextRange, AxError> {
    const Node* node = find(element);
    if (!node) return std::unexpected(AxError::Failure);
    auto it = node->line_ranges.find(line);
    if (it == node->line_ranges.end()) return std::unexpected(AxError::IllegalArgument);
    return it->second;
  });
}

}  // namespace virelant::platform::accessibility
