/*
 * Limits how fast one connection may send input. Configured per-second rates become minimum gaps
 * between admitted messages, except for the keyboard, whose rate refills a token bucket so that
 * short bursts of typing pass. ConnState holds the history of one connection and sends each
 * refusal through reject(), which counts it and logs now and then. The caller passes in the time,
 * and nothing here takes a lock, so calls on one ConnState must not overlap.
 */
#include "server/device/rate_limit.hpp"

#include <algorithm>
#include <string>

#include "shared/base/settings.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input::rate {
namespace {

// Whole microseconds, rounded down: 60 per second gives 16666. Zero is treated as 1 per second,
// which avoids a division by zero, and rates above 1,000,000 give a gap of 0, which admits
// everything.
std::chrono::microseconds interval_of(std::uint64_t per_second) {
  return std::chrono::microseconds(1'000'000 / std::max<std::uint64_t>(per_second, 1));
}

}  // namespace

FixedText category_name(RateLimitCategory category) {
  switch (category) {
    case RateLimitCategory::MouseMove:
      return "MouseMove";
    case RateLimitCategory::Click:
      return "Click";
    case RateLimitCategory::Scroll:
      return "Scroll";
    case RateLimitCategory::Keyboard:
      return "Keyboard";
    case RateLimitCategory::Shortcut:
      return "Shortcut";
    case RateLimitCategory::Clipboard:
      return "Clipboard";
  }
  return "?";
}

// Matching is exact, including case. No message type maps to Clipboard, so a caller must name that
// category itself; nullopt means the type has no category here.
std::optional<RateLimitCategory> map_msg_to_rate_category(std::string_view t) {
  if (t == "mousemove") return RateLimitCategory::MouseMove;
  if (t == "mouseDown" || t == "mousedown" || t == "mouseUp" || t == "mouseClick")
    return RateLimitCategory::Click;
  if (t == "scroll") return RateLimitCategory::Scroll;
  if (t == "keydown" || t == "keyup" || t == "textInput") return RateLimitCategory::Keyboard;
  if (t == "shortcut") return RateLimitCategory::Shortcut;
  return std::nullopt;
}

RateLimits RateLimits::from_per_second(std::uint64_t mouse_move, std::uint64_t click, std::uint64_t scroll,
                                       std::uint64_t keyboard, std::uint64_t shortcut,
                                       std::uint64_t clipboard) {
  RateLimits l;
  // Kept as a rate because it refills buckets; the minimum of 1 makes sure an emptied bucket fills
  // again.
  l.keyboard_per_second = std::max<std::uint64_t>(keyboard, 1);
  l.mouse_move_interval = interval_of(mouse_move);
  l.click_interval = interval_of(click);
  l.scroll_interval = interval_of(scroll);
  l.shortcut_interval = interval_of(shortcut);
  l.clipboard_interval = interval_of(clipboard);
  return l;
}

RateLimits RateLimits::from_env() {
  namespace setting = base::setting;
  return from_per_second(base::read(setting::rate_limit_mouse_move), base::read(setting::rate_limit_click),
                         base::read(setting::rate_limit_scroll), base::read(setting::rate_limit_keyboard),
                         base::read(setting::rate_limit_shortcut), base::read(setting::rate_limit_clipboard));
}

std::chrono::microseconds RateLimits::interval(RateLimitCategory category) const {
  switch (category) {
    case RateLimitCategory::MouseMove:
      return mouse_move_interval;
    case RateLimitCategory::Click:
      return click_interval;
    case RateLimitCategory::Scroll:
      return scroll_interval;
    case RateLimitCategory::Shortcut:
      return shortcut_interval;
    case RateLimitCategory::Clipboard:
      return clipboard_interval;
    // Works out the average gap from the rate. check_rate does not come here for Keyboard, as it
    // uses the bucket instead.
    case RateLimitCategory::Keyboard:
      break;
  }
  return std::chrono::microseconds(1'000'000 / std::max<std::uint64_t>(keyboard_per_second, 1));
}

bool TokenBucket::try_take_amount(double rate_per_second, double amount, Clock::time_point now) {
  const auto elapsed = std::max(now - last_refill, Clock::duration::zero());
  // Refills for the time passed, up to capacity, before taking. An empty bucket at 40 per second
  // holds 2 tokens after 50 ms. A refusal takes nothing but keeps the refill.
  const double seconds = std::chrono::duration<double>(elapsed).count();
  tokens = std::min(tokens + seconds * rate_per_second, capacity);
  last_refill = now;
  if (tokens >= amount) {
    tokens -= amount;
    return true;
  }
  return false;
}

// Both buckets start full, so 8 keys or 1024 bytes may come at once. Starting the log time at now
// keeps rejections in the first 5 s out of the log, though they are counted.
ConnState::ConnState(Clock::time_point now, logging::Cause cause)
    : keyboard_{8, 8, now}, text_{1024, 1024, now}, last_rejection_log_(now), cause_(cause) {}

bool ConnState::check_rate(RateLimitCategory category, const RateLimits& limits, Clock::time_point now) {
  if (category == RateLimitCategory::Keyboard) {
    if (keyboard_.try_take_amount(static_cast<double>(limits.keyboard_per_second), 1.0, now)) return true;
    reject(category, now);
    return false;
  }
  auto& last = last_admission_[static_cast<std::size_t>(category)];
  // A category not yet used counts as last admitted 10 s ago, which lets its first message
  // through, since interval_of gives at most 1 s.
  const auto previous = last.value_or(now - std::chrono::seconds(10));
  if (now - previous >= limits.interval(category)) {
    // Moved only on admission, so refused messages do not extend the wait. With a gap of 16666 µs
    // and a move admitted at 0, one at 10 ms is refused and one at 17 ms passes.
    last = now;
    return true;
  }
  reject(category, now);
  return false;
}

void ConnState::reject(RateLimitCategory category, Clock::time_point now) {
  // Counts all categories together, logged or not; the log line names only the category that was
  // refused just then.
  ++rejections_;
  if (now - last_rejection_log_ > std::chrono::seconds(5)) {
    // Once per connection a while, but a Viewer may open many connections:
    // together they are bounded as their session's.
    logging::client_line(cause_, logging::Level::Warn,
                         {"Rate limit rejected", category_name(category).words()},
                         "Rate limit: " + std::string(category_name(category)) + " rejected (total " +
                             std::to_string(rejections_) + ")");
    last_rejection_log_ = now;
  }
}

// Charges by bytes against a bucket separate from the key presses, but refilled at the same
// keyboard rate: at 100 per second, 512 bytes take 5.12 s to come back. A text above 1024 bytes
// exceeds the capacity and is always refused.
bool ConnState::charge_text(std::size_t bytes, const RateLimits& limits, Clock::time_point now) {
  if (text_.try_take_amount(static_cast<double>(limits.keyboard_per_second), static_cast<double>(bytes), now))
    return true;
  reject(RateLimitCategory::Keyboard, now);
  return false;
}

}  // namespace virelant::device::input::rate
