/*
 * Keeps input events as text lines instead of posting them. Each operation formats its arguments
 * and passes the line to one recording step, which either refuses it with a configured error or
 * stores it together with a marker. Readers get copies of the lists, and one mutex guards lists
 * and failure rules alike.
 */
#include "platform/input/fake_input_synthesizer.hpp"

#include <string>

namespace virelant::platform::input {
namespace {

std::string_view button_text(SynthButton b) {
  switch (b) {
    case SynthButton::Left:
      return "left";
    case SynthButton::Right:
      return "right";
    case SynthButton::Middle:
      return "middle";
  }
  return "?";
}

std::string_view direction_text(Direction d) {
  switch (d) {
    case Direction::Press:
      return "press";
    case Direction::Release:
      return "release";
    case Direction::Click:
      return "click";
  }
  return "?";
}

}  // namespace

// Failure rules are tried first, in the order they were added, so a refused event leaves no trace
// in the lists. Matching is by plain prefix: "button" also catches "button_at" lines, while
// "button " with the space does not.
SynthResult FakeInputSynthesizer::record(std::string line) {
  std::lock_guard lock(mutex_);
  for (const auto& failure : failures_)
    if (line.starts_with(failure.first)) return std::unexpected(failure.second);
  events_.push_back(std::move(line));
  // Pushed under the same lock as the line, so markers_[i] belongs to events_[i].
  markers_.push_back(kInjectedEventMarker);
  return {};
}

SynthResult FakeInputSynthesizer::move_to(std::int32_t x, std::int32_t y) {
  return record("move " + std::to_string(x) + "," + std::to_string(y));
}

SynthResult FakeInputSynthesizer::button(SynthButton b, Direction d) {
  return record("button " + std::string(button_text(b)) + " " + std::string(direction_text(d)));
}

SynthResult FakeInputSynthesizer::button_at(SynthButton b, Direction d, std::int32_t x, std::int32_t y) {
  return record("button_at " + std::string(button_text(b)) + " " + std::string(direction_text(d)) + " " +
                std::to_string(x) + "," + std::to_string(y));
}

SynthResult FakeInputSynthesizer::scroll(ScrollAxis axis, std::int32_t n) {
  return record(std::string("scroll ") + (axis == ScrollAxis::Vertical ? "vertical " : "horizontal ") +
                std::to_string(n));
}

SynthResult FakeInputSynthesizer::key(const Key& k, Direction d) {
  return record("key " + key_text(k) + " " + std::string(direction_text(d)));
}

SynthResult FakeInputSynthesizer::text(std::string_view t) {
  // Returns before record(), so an empty text is neither stored nor matched against the failure
  // rules.
  if (t.empty()) return std::unexpected(std::string("empty text"));
  return record("text " + std::to_string(t.size()) + " bytes");
}

std::vector<std::string> FakeInputSynthesizer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Failure rules survive a clear; only the recorded lines and markers go.
void FakeInputSynthesizer::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  markers_.clear();
}

void FakeInputSynthesizer::fail_when(std::string prefix, std::string error) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(std::move(prefix), std::move(error));
}

std::vector<std::uint64_t> FakeInputSynthesizer::markers() const {
  std::lock_guard lock(mutex_);
  return markers_;
}

}  // namespace virelant::platform::input
