#pragma once
// Keeps the lines a peer can cause from flooding the log, while a person's
// pace keeps every line.
//
// A line is counted under a key the coalescer makes itself: the place in the
// code that writes it and the fixed words of its reason. Only string
// literals make those words (`Words`), so no address, name, path or other
// outside value can become a key, and the table holds at most one entry per
// kind of line the program can write.
//
// Each key has a bucket of `burst` lines that fills again at one line per
// `every`; an event that finds it empty is left out and counted. Each time a
// key tells a count it slows down (its interval doubles, up to `slowest`),
// so a kind that keeps flooding writes less the longer it lasts; it is fast
// again once it has been quiet long enough to be forgotten. All keys together
// also share a ceiling, which slows the same way while it is spent. A kind
// that has written nothing for `fresh_after` passes the ceiling at once, so
// a new kind of line is never held back by a flood of others.
//
// The key's next line carries `suppressed=N`, the count left out before it.
// A key that goes `quiet` with repeats still untold writes its latest event
// late, as a closing line that always carries `suppressed=N` (0 included),
// by itself; logging::flush() and the destructor write every count still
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
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace virelant::logging {

// Fixed words: made only from a string literal or a constant array, never
// from text built at run time.
class Words {
 public:
  constexpr Words() = default;
  template <std::size_t N>
  consteval Words(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT(google-explicit-constructor)
    // Reading the array also refuses one that may change at run time.
    if (text[N - 1] != '\0') throw "not a string literal";
  }
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// The fixed part of a key: the line's words and, where one place writes
// several kinds, a second fixed word (a route's name, an error's code).
struct Reason {
  template <std::size_t N>
  consteval Reason(const char (&text)[N]) : words(text) {}          // NOLINT(google-explicit-constructor)
  constexpr Reason(Words w, Words d = {}) : words(w), detail(d) {}  // NOLINT(google-explicit-constructor)
  Words words;
  Words detail;
};

// What a line is counted under: the place that writes it and its reason.
class LineKey {
 public:
  LineKey(Reason reason, const std::source_location& site) noexcept
      : file_(site.file_name()),
        line_(site.line()),
        words_(reason.words.view()),
        detail_(reason.detail.view()) {}

  bool operator==(const LineKey& other) const noexcept;
  std::size_t hash() const noexcept;

 private:
  std::string_view file_;
  std::uint_least32_t line_;
  std::string_view words_;
  std::string_view detail_;
};

class RepeatCoalescer {
 public:
  struct Pace {
    std::size_t burst = 1;                                                // lines a key may write at once
    std::chrono::steady_clock::duration every = std::chrono::seconds(1);  // one more line per this
    std::chrono::steady_clock::duration quiet = std::chrono::seconds(1);  // then the closing line
    // A flooding key's interval doubles with each count it tells, up to
    // this. Zero keeps `every`.
    std::chrono::steady_clock::duration slowest{};
  };
  // The ceiling all keys share: `burst` lines at once, of which `reserve`
  // are kept for closing lines, then one per `every`, doubling while it is
  // spent up to `slowest`; back to `every` after `calm` unspent.
  struct Ceiling {
    std::size_t burst = 0;  // 0: no ceiling
    std::size_t reserve = 0;
    std::chrono::steady_clock::duration every{};
    std::chrono::steady_clock::duration slowest{};
    std::chrono::steady_clock::duration calm = std::chrono::seconds(30);
    // A key that has written nothing for this long passes the ceiling.
    std::chrono::steady_clock::duration fresh_after = std::chrono::seconds(60);
  };

  // A person repeating a refused action rarely goes past ten in a row or
  // three a second for long: both keep every line. A flood of one key
  // writes at most ten lines at once, then three a second, slowing to one a
  // minute with its count within about a minute and a half.
  static constexpr Pace kPersonPace{10, std::chrono::nanoseconds(std::chrono::seconds(1)) / 3,
                                    std::chrono::seconds(1), std::chrono::seconds(60)};
  // All kinds together: 200 lines at once, ten a second, slowing to one
  // every two seconds (some 7 KB a minute) while floods go on.
  static constexpr Ceiling kAllKinds{200,
                                     60,
                                     std::chrono::milliseconds(100),
                                     std::chrono::seconds(2),
                                     std::chrono::seconds(30),
                                     std::chrono::seconds(60)};
  static constexpr std::chrono::seconds kDefaultInterval{1};
  // Keys are the program's own kinds of line; the cap only guards the
  // table against a site that somehow makes many.
  static constexpr std::size_t kDefaultMaxKeys = 1024;

  // Without a clock the system clock is used and a thread of the
  // coalescer's own (started at the first event left out) writes the closing
  // lines. With an injected clock, time moves when the caller says and the
  // caller writes them with write_due().
  RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Pace pace, Ceiling ceiling,
                  std::size_t max_keys = kDefaultMaxKeys);
  // Without a ceiling.
  RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Pace pace);
  // One line at first, then at most one per `interval`.
  explicit RepeatCoalescer(std::shared_ptr<const base::Clock> clock = nullptr,
                           std::chrono::steady_clock::duration interval = kDefaultInterval,
                           std::size_t max_keys = kDefaultMaxKeys);
  // Writes every count still pending.
  ~RepeatCoalescer();
  RepeatCoalescer(const RepeatCoalescer&) = delete;
  RepeatCoalescer& operator=(const RepeatCoalescer&) = delete;

  // Writes the event when its key has a line left, else counts it as left out.
  // The lines of the program's own account (Origin::Own: who got in, what
  // changed) are bounded per key but pass the ceiling, and are kept where
  // the log runs out of room.
  void log(Level level, std::string_view target, const LineKey& key, std::string_view message,
           std::span<const Field> fields, Origin origin = Origin::Peer);
  void warn(Reason reason, std::string_view message, std::initializer_list<Field> fields = {},
            const std::source_location& site = std::source_location::current()) {
    log(Level::Warn, kDefaultTarget, LineKey(reason, site), message,
        std::span(fields.begin(), fields.size()));
  }
  void info(Reason reason, std::string_view message, std::initializer_list<Field> fields = {},
            const std::source_location& site = std::source_location::current()) {
    log(Level::Info, kDefaultTarget, LineKey(reason, site), message,
        std::span(fields.begin(), fields.size()));
  }

  // Writes the closing line of every key that has gone quiet with repeats
  // left out (what the thread does by itself).
  void write_due();
  // Writes the closing line of every key with repeats left out and forgets
  // all keys.
  void flush();

  std::size_t tracked_keys() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  struct Entry {
    std::size_t lines = 0;  // left in the bucket when counted
    TimePoint counted_at;
    TimePoint last_event;
    TimePoint last_written;
    std::uint64_t left_out = 0;
    unsigned slowed = 0;  // doublings of `every`
    bool written = false;
    Origin origin = Origin::Peer;
    Level level = Level::Warn;
    std::string target;
    // The latest event left out, for the closing line.
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  struct KeyHash {
    std::size_t operator()(const LineKey& key) const noexcept { return key.hash(); }
  };
  using Table = std::unordered_map<LineKey, Entry, KeyHash>;
  struct Closing;

  Duration interval(const Entry& e) const;
  // Written nothing for a while (or ever): passes the ceiling.
  bool fresh(const Entry& e, TimePoint now) const;
  // The shared ceiling; a closing line may use the reserve.
  void refill_ceiling(TimePoint now);
  bool ceiling_has_line(bool closing) const;
  void spend_ceiling_line();
  void note_ceiling_spent(TimePoint now);
  // Under the lock: the closing lines due at `now` (all pending with `all`),
  // forgetting keys that have gone quiet long enough.
  void sweep(TimePoint now, bool all, std::vector<Closing>& out);
  void schedule(TimePoint due);
  static void write(const std::vector<Closing>& closing);
  void start_thread();
  void run();

  // Before clock_, which takes the clock it is decided from.
  bool own_thread_;
  std::shared_ptr<const base::Clock> clock_;
  Pace pace_;
  Ceiling ceiling_;
  std::size_t max_keys_;
  mutable std::mutex mutex_;
  Table table_;
  // The shared ceiling: lines in it, when counted, how far slowed.
  std::size_t ceiling_lines_ = 0;
  TimePoint ceiling_at_{};
  unsigned ceiling_slowed_ = 0;
  bool ceiling_spent_ = false;
  TimePoint ceiling_spent_at_{};
  TimePoint last_sweep_{};
  // The earliest time some pending count may be due.
  std::optional<TimePoint> next_due_;
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread thread_;
  std::uint64_t flush_hook_ = 0;
};

// The process's coalescer for the lines a peer can cause, at kPersonPace
// under kAllKinds.
RepeatCoalescer& refusal_warnings();

// The one way in for a line a peer can cause once per request or per
// message (a refusal, an error, the line of a successful operation): it is
// counted under `reason` at the place that calls this. An empty `message`
// writes the reason's words as the line.
void client_line(Level level, Reason reason, std::string_view message = {},
                 std::initializer_list<Field> fields = {},
                 const std::source_location& site = std::source_location::current());
// The same for a target of its own (input diagnostics).
void client_line_for(std::string_view target, Level level, Reason reason, std::string_view message,
                     std::span<const Field> fields,
                     const std::source_location& site = std::source_location::current());
// A line a peer's request causes that is part of the agent's account of who
// got in and what changed (a failed pairing, a control change, a kick):
// bounded like the others, but never held back by the floods of other kinds
// and kept where the log runs out of room.
void account_line(Level level, Reason reason, std::string_view message = {},
                  std::initializer_list<Field> fields = {},
                  const std::source_location& site = std::source_location::current());

}  // namespace virelant::logging
