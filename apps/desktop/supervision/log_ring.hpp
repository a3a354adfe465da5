#pragma once
// The desktop's log ring (the newest 200 lines of the agent's output and of
// the desktop's own notes) and the rules that take the listener URL and the
// pairing code from agent lines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace virelant::supervision {

struct DesktopLogEntry {
  std::uint64_t timestamp = 0;  // Unix milliseconds
  std::string message;
  bool operator==(const DesktopLogEntry&) const = default;

  // {"timestamp": …, "message": …}
  nlohmann::ordered_json to_json() const;
};

// Unix milliseconds of `t`: 0 before 1970, the largest value when it does not fit.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

class LogRing {
 public:
  static constexpr std::size_t kCapacity = 200;

  void append(DesktopLogEntry entry);
  const std::deque<DesktopLogEntry>& entries() const { return entries_; }
  const DesktopLogEntry* newest() const { return entries_.empty() ? nullptr : &entries_.back(); }

  // The newest "[err] " line (without the prefix) after the entry equal to
  // `start_line`, walking back from the newest; none when the walk meets the
  // start line first or finds nothing.
  std::optional<std::string> last_error_line(std::string_view start_line) const;

 private:
  std::deque<DesktopLogEntry> entries_;
};

// The one white-space separated piece of exactly six ASCII digits; none when
// there is no such piece or more than one.
std::optional<std::string> only_six_digit_code_in_line(std::string_view line);

// The code of a regeneration notice: the first six-digit piece after
// "Pairing code regenerated:", else after "Pairing code regenerated (SIGUSR1):".
std::optional<std::string> regenerated_pairing_code_from_line(std::string_view line);

// Exactly six ASCII digits right after the first "/?pair=".
std::optional<std::string> invite_link_code(std::string_view line);

// The listener URL of a trimmed line: from the first "http://" to the next
// white space, none when there is none or it contains "/?" (the invite
// link). The host "localhost" is given as 127.0.0.1, the address the agent
// listens on, since discovery accepts addresses only.
std::optional<std::string> listener_url_in_line(std::string_view line);

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace virelant::supervision
