#pragma once
// Keeps a flood of one line from flooding the log, while a person's pace
// keeps every line. Each key has a bucket of `burst` lines that fills again
// at one line per `every`; an event that finds it empty is left out and
// counted. The key's next line carries `suppressed=N`, the count left out
// before it. A key that goes `quiet` with repeats still untold writes its
// latest event late, as a closing line with the count of the others, by
// itself; logging::flush() and the destructor write every count still
// pending. So every line is an event, and a key's lines plus their counts
// add up to its events.
//
// Only the log is thinned: callers keep their own counters and answers exact.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace virelant::logging {

class RepeatCoalescer {
 public:
  struct Pace {
    std::size_t burst = 1;                                                // lines a key may write at once
    std::chrono::steady_clock::duration every = std::chrono::seconds(1);  // one more line per this
    std::chrono::steady_clock::duration quiet = std::chrono::seconds(1);  // then the closing line
  };
  // A person repeating a refused action rarely goes past ten in a row or
  // three a second for long: both keep every line. A flood of one key writes
  // at most three lines a second (some 30 KB a minute).
  static constexpr Pace kPersonPace{10, std::chrono::nanoseconds(std::chrono::seconds(1)) / 3,
                                    std::chrono::seconds(1)};
  static constexpr std::chrono::seconds kDefaultInterval{1};
  // Keys beyond this share one overflow entry, so rotating keys (peer
  // addresses) cannot grow the table or bypass the limit.
  static constexpr std::size_t kDefaultMaxKeys = 1024;

  // Without a clock the system clock is used and a thread of the
  // coalescer's own (started at the first event left out) writes the closing
  // lines. With an injected clock, time moves when the caller says and the
  // caller writes them with write_due().
  RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Pace pace,
                  std::size_t max_keys = kDefaultMaxKeys);
  // One line at first, then at most one per `interval`.
  explicit RepeatCoalescer(std::shared_ptr<const base::Clock> clock = nullptr,
                           std::chrono::steady_clock::duration interval = kDefaultInterval,
                           std::size_t max_keys = kDefaultMaxKeys);
  // Writes every count still pending.
  ~RepeatCoalescer();
  RepeatCoalescer(const RepeatCoalescer&) = delete;
  RepeatCoalescer& operator=(const RepeatCoalescer&) = delete;

  // Writes the event when its key has a line left, else counts it as left out.
  void log(Level level, std::string_view target, std::string_view key, std::string_view message,
           std::initializer_list<Field> fields = {});
  void warn(std::string_view key, std::string_view message, std::initializer_list<Field> fields = {}) {
    log(Level::Warn, kDefaultTarget, key, message, fields);
  }
  void info(std::string_view key, std::string_view message, std::initializer_list<Field> fields = {}) {
    log(Level::Info, kDefaultTarget, key, message, fields);
  }

  // Writes the closing line of every key that has gone quiet with repeats
  // left out (what the thread does by itself).
  void write_due();
  // Writes the closing line of every key with repeats left out and forgets
  // all keys.
  void flush();

  std::size_t tracked_keys() const;

 private:
  struct Entry {
    // When the bucket is full again; a line is left when it is at most
    // burst - 1 steps ahead of now.
    std::chrono::steady_clock::time_point full_at;
    std::chrono::steady_clock::time_point last_event;
    std::uint64_t left_out = 0;
    Level level = Level::Warn;
    std::string target;
    // The latest event left out, for the closing line.
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Table = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;
  struct Closing;

  bool take_line(Entry& e, std::chrono::steady_clock::time_point now) const;
  // Under the lock: the closing lines due at `now` (all pending with `all`),
  // forgetting keys whose bucket is full again.
  void sweep(std::chrono::steady_clock::time_point now, bool all, std::vector<Closing>& out);
  static void write(const std::vector<Closing>& closing);
  void start_thread();
  void run();

  std::shared_ptr<const base::Clock> clock_;
  Pace pace_;
  std::size_t max_keys_;
  bool own_thread_;
  mutable std::mutex mutex_;
  Table table_;
  std::chrono::steady_clock::time_point last_sweep_{};
  // The earliest time some pending count may be due.
  std::optional<std::chrono::steady_clock::time_point> next_due_;
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread thread_;
  std::uint64_t flush_hook_ = 0;
};

// The process's coalescer for the lines a client can cause (refusals, rate
// limits, refused pairing attempts and the like), at kPersonPace.
RepeatCoalescer& refusal_warnings();

}  // namespace virelant::logging
