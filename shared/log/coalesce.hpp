#pragma once
// Keeps a flood of one warning from flooding the log. Repeats of the same
// line for the same key are coalesced: the first is written, then at most one
// line per interval, carrying `suppressed=N`, the count left out since the
// previous line of that key. A key that goes quiet with repeats still untold
// gets one closing line (message and count) once its interval has passed and
// any later event, or flush(), looks at the table.
//
// Only the log is thinned: callers keep their own counters and answers exact.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace virelant::logging {

class RepeatCoalescer {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{1};
  // Keys beyond this share one overflow entry, so rotating keys (peer
  // addresses) cannot grow the table or bypass the limit.
  static constexpr std::size_t kDefaultMaxKeys = 1024;

  explicit RepeatCoalescer(std::shared_ptr<const base::Clock> clock = nullptr,
                           std::chrono::steady_clock::duration interval = kDefaultInterval,
                           std::size_t max_keys = kDefaultMaxKeys);

  // Writes the event when its key is due, else counts it as left out.
  void log(Level level, std::string_view target, std::string_view key, std::string_view message,
           std::initializer_list<Field> fields = {});
  void warn(std::string_view key, std::string_view message, std::initializer_list<Field> fields = {}) {
    log(Level::Warn, kDefaultTarget, key, message, fields);
  }

  // Writes the closing line of every key with repeats left out and forgets
  // all keys.
  void flush();

  std::size_t tracked_keys() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point written;  // last line of this key
    std::uint64_t left_out = 0;
    Level level = Level::Warn;
    std::string target;
    std::string message;  // the latest, for the closing line
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Table = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;
  struct Closing;

  void sweep(std::chrono::steady_clock::time_point now, bool all, std::vector<Closing>& out);

  std::shared_ptr<const base::Clock> clock_;
  std::chrono::steady_clock::duration interval_;
  std::size_t max_keys_;
  mutable std::mutex mutex_;
  Table table_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// The process's coalescer for per-request refusal warnings (rate limits,
// refused pairing attempts and the like).
RepeatCoalescer& refusal_warnings();

}  // namespace virelant::logging
