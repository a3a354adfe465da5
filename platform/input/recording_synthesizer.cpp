/*
 * Writes input events down as text lines and holds its own wording for keys, buttons and
 * directions. Each operation builds one line, and a shared step then checks it against the failure
 * rules before storing it with the injected-event marker. The stored lists are handed out as
 * copies, so a caller can inspect them while further events come in.
 */
#include <array>
#include <string>

#include "platform/input/input_synthesis.hpp"

namespace virelant::platform::input {
namespace {

// Position equals the enum value: Return is 0 and F20 is 40, so a new NamedKey needs its text at
// the same place here.
constexpr std::array<std::string_view, 41> kNamedText{
    "Return", "Tab", "Space", "Backspace", "Escape", "Command", "Shift", "CapsLock", "Option", "Control",
    "Function", "Help", "Home", "PageUp", "ForwardDelete", "End", "PageDown", "LeftArrow", "RightArrow",
    "DownArrow", "UpArrow", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};

std::string_view button_text(SynthButton b) {
  switch (b) {
    case SynthButton::Left: return "left";
    case SynthButton::Right: return "right";
    case SynthButton::Middle: return "middle";
  }
  return "?";
}

std::string_view direction_text(Direction d) {
  switch (d) {
    case Direction::Press: return "press";
    case Direction::Release: return "release";
    case Direction::Click: return "click";
  }
  return "?";
}

}  // namespace

// The parentheses keep the kinds apart: raw code 5 gives "raw(5)", the character 5 gives
// "char(5)".
std::string key_text(const Key& key) {
  switch (key.kind) {
    case Key::Kind::Named: return std::string(kNamedText.at(static_cast<std::size_t>(key.named)));
    case Key::Kind::Raw: return "raw(" + std::to_string(key.raw) + ")";
    case Key::Kind::Character: return std::string("char(") + key.character + ")";
  }
  return "?";
}

// The first matching rule wins, and an empty prefix matches every line. The line and its marker
// are added under one lock, which keeps both lists the same length.
SynthResult RecordingSynthesizer::record(std::string line) {
  std::lock_guard lock(mutex_);
  for (const auto& failure : failures_)
    if (line.starts_with(failure.first)) return std::unexpected(failure.second);
  events_.push_back(std::move(line));
  markers_.push_back(kInjectedEventMarker);
  return {};
}

SynthResult RecordingSynthesizer::move_to(std::int32_t x, std::int32_t y) {
  return record("move " + std::to_string(x) + "," + std::to_string(y));
}

SynthResult RecordingSynthesizer::button(SynthButton b, Direction d) {
  return record("button " + std::string(button_text(b)) + " " + std::string(direction_text(d)));
}

SynthResult RecordingSynthesizer::button_at(SynthButton b, Direction d, std::int32_t x, std::int32_t y) {
  return record("button_at " + std::string(button_text(b)) + " " + std::string(direction_text(d)) + " " +
                std::to_string(x) + "," + std::to_string(y));
}

SynthResult RecordingSynthesizer::scroll(ScrollAxis axis, std::int32_t n) {
  // The sign is kept: vertical with -3 becomes "scroll vertical -3".
  return record(std::string("scroll ") + (axis == ScrollAxis::Vertical ? "vertical " : "horizontal ") +
                std::to_string(n));
}

SynthResult RecordingSynthesizer::key(const Key& k, Direction d) {
  return record("key " + key_text(k) + " " + std::string(direction_text(d)));
}

SynthResult RecordingSynthesizer::text(std::string_view t) {
  if (t.empty()) return std::unexpected(std::string("empty text"));
  // The size counts bytes, not characters: a two-byte UTF-8 letter is recorded as "text 2 bytes".
  return record("text " + std::to_string(t.size()) + " bytes");
}

std::vector<std::string> RecordingSynthesizer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingSynthesizer::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  markers_.clear();
}

// Rules add up and stay in force; clear() does not remove them.
void RecordingSynthesizer::fail_when(std::string prefix, std::string error) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(std::move(prefix), std::move(error));
}

std::vector<std::uint64_t> RecordingSynthesizer::markers() const {
  std::lock_guard lock(mutex_);
  return markers_;
}

}  // namespace virelant::platform::input
