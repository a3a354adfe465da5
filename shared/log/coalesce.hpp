#pragma once
// Keeps the lines a peer can cause from flooding the log, while a person's
// pace keeps every line.
//
// A line is counted under a key the coalescer makes itself: who caused it
// (`Cause`, said by the caller), the place in the code that writes it and
// the fixed words of its reason. Only string literals make those words
// (`Words`), so no address, name, path or other outside value can become a
// key, and the table holds at most one entry per kind of line and origin.
//
// Each key has a bucket of `burst` lines that fills again at one line per
// `every`; an event that finds it empty is left out and counted. Each time a
// key tells a count of lines left out it slows down (its interval doubles,
// up to `slowest`), and so does each line past its `hourly` lines within an
// hour, so a kind that keeps flooding, or keeps writing at its full pace,
// writes less the longer it lasts; it is fast again once it has been quiet
// for `fresh_after`.
//
// Each origin has a ceiling of its own that its kinds share and that slows
// the same way while it is spent: all peers that hold no session together,
// and each paired session, so that one client's flood never holds back
// another's lines. A kind that has written nothing for `fresh_after` passes
// its origin's ceiling at once. Within a day an origin writes at most
// `day_share` bytes of its lines and `account_share` of its account lines;
// past them its lines are counted until its day is over. The number of
// origins is bounded (`origins`, then they share one). The operator's
// diagnostics keep their kinds' pace but pass every ceiling, and the agent's
// own lines are written as they come.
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

// Who caused a line, said by the caller where it writes it: a small value
// it already holds, never text from outside.
class Cause {
 public:
  enum class Kind : std::uint8_t { Unpaired, Session, Diagnostics, Agent };
  // Every peer that holds no session: one origin, whatever its address.
  static constexpr Cause unpaired() { return Cause(Kind::Unpaired, 0); }
  // One paired session, by a number the agent keeps for it (never the
  // token itself).
  static constexpr Cause session(std::uint64_t id) { return Cause(Kind::Session, id); }
  // The operator's input diagnostics.
  static constexpr Cause diagnostics() { return Cause(Kind::Diagnostics, 0); }
  // The agent itself: written as it comes.
  static constexpr Cause agent() { return Cause(Kind::Agent, 0); }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint64_t id() const { return id_; }
  constexpr bool operator==(const Cause&) const = default;

 private:
  constexpr Cause(Kind kind, std::uint64_t id) : kind_(kind), id_(id) {}
  Kind kind_;
  std::uint64_t id_;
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
    // Lines a key writes within an hour before each further one slows it
    // as a count does. Zero: no such bound.
    std::size_t hourly = 0;
  };
  // The ceiling each origin's kinds share: `burst` lines at once, of which
  // `reserve` are kept for closing lines, then one per `every`, doubling
  // while it is spent up to `slowest`; back to `every` after `calm` unspent.
  struct Ceiling {
    std::size_t burst = 0;  // 0: no ceiling, no shares
    std::size_t reserve = 0;
    std::chrono::steady_clock::duration every{};
    std::chrono::steady_clock::duration slowest{};
    std::chrono::steady_clock::duration calm = std::chrono::seconds(30);
    // A key that has written nothing for this long passes the ceiling.
    std::chrono::steady_clock::duration fresh_after = std::chrono::seconds(60);
    // Bytes of lines, and of account lines, an origin writes in a day.
    std::uint64_t day_share = 0;  // 0: no bound
    std::uint64_t account_share = 0;
    // Paired sessions with a ceiling of their own; the others share one.
    std::size_t origins = 64;
  };

  // A person repeating a refused action rarely goes past ten in a row or
  // three a second for long: both keep every line, and so does one a
  // second for an hour. A flood of one key writes at most ten lines at
  // once, then three a second, slowing to one a minute with its count
  // within about a minute and a half; a key writing just under its pace
  // does so after its hour's 3,600 lines.
  static constexpr Pace kPersonPace{10, std::chrono::nanoseconds(std::chrono::seconds(1)) / 3,
                                    std::chrono::seconds(1), std::chrono::seconds(60), 3600};
  // Each origin: 200 lines at once, ten a second, slowing to one every two
  // seconds (some 7 KB a minute) while its floods go on. In a day an origin
  // writes at most 32 MiB of lines and 128 KiB of account lines; its day
  // may straddle two of the file's, so no origin takes more than a quarter
  // of a day's file of 256 MiB, and the 66 origins at most, all flooding
  // account lines at once, half of its 32 MiB reserve.
  static constexpr Ceiling kAllKinds{200,
                                     60,
                                     std::chrono::milliseconds(100),
                                     std::chrono::seconds(2),
                                     std::chrono::seconds(30),
                                     std::chrono::seconds(60),
                                     32ull * 1024 * 1024,
                                     128ull * 1024,
                                     64};
  static constexpr std::chrono::seconds kDefaultInterval{1};
  static constexpr std::chrono::hours kDay{24};
  // Keys are the program's own kinds of line for each origin; the cap only
  // guards the table against a site that somehow makes many.
  static constexpr std::size_t kDefaultMaxKeys = 4096;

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
  // changed) are bounded per key and by their origin's account share but
  // pass the ceiling, and are kept where the log runs out of room.
  void log(Cause cause, Level level, std::string_view target, const LineKey& key, std::string_view message,
           std::span<const Field> fields, Origin origin = Origin::Peer);
  void warn(Cause cause, Reason reason, std::string_view message, std::initializer_list<Field> fields = {},
            const std::source_location& site = std::source_location::current()) {
    log(cause, Level::Warn, kDefaultTarget, LineKey(reason, site), message,
        std::span(fields.begin(), fields.size()));
  }
  // A coalescer of one origin's lines.
  void warn(Reason reason, std::string_view message, std::initializer_list<Field> fields = {},
            const std::source_location& site = std::source_location::current()) {
    warn(Cause::unpaired(), reason, message, fields, site);
  }
  void info(Reason reason, std::string_view message, std::initializer_list<Field> fields = {},
            const std::source_location& site = std::source_location::current()) {
    log(Cause::unpaired(), Level::Info, kDefaultTarget, LineKey(reason, site), message,
        std::span(fields.begin(), fields.size()));
  }

  // Writes the closing line of every key that has gone quiet with repeats
  // left out (what the thread does by itself).
  void write_due();
  // Writes the closing line of every key with repeats left out and forgets
  // all keys and origins.
  void flush();

  std::size_t tracked_keys() const;
  std::size_t tracked_origins() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  // One origin's ceiling and its day.
  struct Home {
    bool bounded = true;  // false: no ceiling, no shares (diagnostics)
    std::size_t keys = 0;
    std::size_t lines = 0;  // in its ceiling when counted
    TimePoint at;
    unsigned slowed = 0;
    bool spent = false;
    TimePoint spent_at;
    TimePoint day_start;
    std::uint64_t day_bytes = 0;
    std::uint64_t account_bytes = 0;
  };
  struct Entry {
    Home* home = nullptr;
    std::size_t lines = 0;  // left in the bucket when counted
    TimePoint counted_at;
    TimePoint last_event;
    TimePoint last_written;
    TimePoint hour_start;
    std::size_t hour_lines = 0;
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
  struct Slot {
    Cause cause;
    LineKey key;
    bool operator==(const Slot&) const = default;
  };
  struct SlotHash {
    std::size_t operator()(const Slot& slot) const noexcept;
  };
  struct CauseHash {
    std::size_t operator()(const Cause& cause) const noexcept;
  };
  using Table = std::unordered_map<Slot, Entry, SlotHash>;
  using Homes = std::unordered_map<Cause, Home, CauseHash>;
  struct Closing;

  Duration interval(const Entry& e) const;
  // Written nothing for a while (or ever): passes the ceiling.
  bool fresh(const Entry& e, TimePoint now) const;
  // The origin's home, made when new; `cause` becomes the one it is kept
  // under (past the bound of sessions, theirs together).
  Home& home_of(Cause& cause, TimePoint now);
  Home& find_home(Cause& cause, TimePoint now);
  Entry& entry_of(Cause cause, const LineKey& key, TimePoint now);
  // The origin's ceiling; a closing line may use the reserve.
  void refill_ceiling(Home& h, TimePoint now) const;
  bool ceiling_has_line(const Home& h, bool closing) const;
  void spend_ceiling_line(Home& h) const;
  static void note_ceiling_spent(Home& h, TimePoint now);
  // Refills the key's bucket; quiet long enough, it is fast again.
  void rest(Entry& e, TimePoint now) const;
  bool forgettable(const Entry& e, TimePoint now) const;
  // The origin's share of the day for lines like `e`'s is spent.
  bool share_spent(const Entry& e) const;
  // A line is written: its key's hour and its origin's day count it.
  void count_written(Entry& e, TimePoint now, std::size_t bytes);
  // Under the lock: the closing lines due at `now` (all pending with `all`),
  // forgetting keys and origins that have gone quiet long enough.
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
  Homes homes_;
  std::size_t sessions_ = 0;  // of homes_
  // The home of the last event's origin, when it is kept under its own.
  Home* last_home_ = nullptr;
  Cause last_cause_ = Cause::unpaired();
  Table table_;
  TimePoint last_sweep_{};
  // The earliest time some pending count may be due.
  std::optional<TimePoint> next_due_;
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread thread_;
  std::uint64_t flush_hook_ = 0;
};

// The one way in for a line a peer can cause once per request or per
// message (a refusal, an error, the line of a successful operation): it is
// counted under `reason` at the place that calls this, for `cause`. An
// empty `message` writes the reason's words as the line.
void client_line(Cause cause, Level level, Reason reason, std::string_view message = {},
                 std::initializer_list<Field> fields = {},
                 const std::source_location& site = std::source_location::current());
// The same with fields built at run time.
void client_line(Cause cause, Level level, Reason reason, std::string_view message,
                 std::span<const Field> fields,
                 const std::source_location& site = std::source_location::current());
// The operator's diagnostics under a target of their own (input
// diagnostics): each kind keeps its pace, but no ceiling holds them.
void diagnostic_line(std::string_view target, Level level, Reason reason, std::string_view message,
                     std::span<const Field> fields,
                     const std::source_location& site = std::source_location::current());
// A line a peer's request causes that is part of the agent's account of who
// got in and what changed (a failed pairing, a control change, a kick):
// bounded per kind and by its origin's account share, but never held back by
// the floods of other kinds and kept where the log runs out of room.
void account_line(Cause cause, Level level, Reason reason, std::string_view message = {},
                  std::initializer_list<Field> fields = {},
                  const std::source_location& site = std::source_location::current());
// The doors above share one coalescer, at kPersonPace under kAllKinds. This
// writes every count it still holds back and forgets its kinds: before the
// agent's stopping lines, and between tests.
void flush_client_lines();

}  // namespace virelant::logging
