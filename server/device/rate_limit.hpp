#pragma once
// Per-connection admission of Viewer input and clipboard messages: minimum
// intervals per category, a token bucket for key events and one for typed
// bytes. Refusals are counted and logged at most every 5 seconds.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/core/fixed_text.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant::device::input::rate {

using Clock = std::chrono::steady_clock;

enum class RateLimitCategory { MouseMove, Click, Scroll, Keyboard, Shortcut, Clipboard };
inline constexpr std::size_t kCategoryCount = 6;

FixedText category_name(RateLimitCategory category);
std::optional<RateLimitCategory> map_msg_to_rate_category(std::string_view message_type);

struct RateLimits {
  std::uint64_t keyboard_per_second = 500;
  std::chrono::microseconds mouse_move_interval{1000};
  std::chrono::microseconds click_interval{50000};
  std::chrono::microseconds scroll_interval{10000};
  std::chrono::microseconds shortcut_interval{16666};
  std::chrono::microseconds clipboard_interval{50000};

  // 0 and 1 both mean one a second.
  static RateLimits from_per_second(std::uint64_t mouse_move, std::uint64_t click, std::uint64_t scroll,
                                    std::uint64_t keyboard, std::uint64_t shortcut, std::uint64_t clipboard);
  // The six VIRELANT_RATE_LIMIT_*_PER_SECOND settings, read once per connection.
  static RateLimits from_env();
  std::chrono::microseconds interval(RateLimitCategory category) const;
};

struct TokenBucket {
  double capacity = 0;
  double tokens = 0;
  Clock::time_point last_refill;

  bool try_take_amount(double rate_per_second, double amount, Clock::time_point now = Clock::now());
};

class ConnState {
 public:
  explicit ConnState(Clock::time_point now = Clock::now(), logging::Cause cause = logging::Cause::unpaired());

  bool check_rate(RateLimitCategory category, const RateLimits& limits, Clock::time_point now = Clock::now());
  void reject(RateLimitCategory category, Clock::time_point now = Clock::now());
  // Charges typed bytes to the text bucket; a refusal counts as Keyboard.
  bool charge_text(std::size_t bytes, const RateLimits& limits, Clock::time_point now = Clock::now());

  std::uint64_t rejection_count() const { return rejections_; }
  // Who the connection's lines are counted for.
  logging::Cause cause() const { return cause_; }

 private:
  std::array<std::optional<Clock::time_point>, kCategoryCount> last_admission_{};
  std::uint64_t rejections_ = 0;
  TokenBucket keyboard_;
  TokenBucket text_;
  Clock::time_point last_rejection_log_;
  logging::Cause cause_;
};

}  // namespace virelant::device::input::rate
