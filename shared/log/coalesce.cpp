#include "shared/log/coalesce.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace virelant::logging {

struct RepeatCoalescer::Closing {
  Origin origin;
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::uint64_t left_out;  // before this one
};

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// `every` doubled `times`, at most `slowest` (none when zero).
Duration slowed(Duration every, unsigned times, Duration slowest) {
  if (slowest <= Duration::zero() || times == 0) return every;
  const Duration d = every * (std::int64_t{1} << std::min(times, 30u));
  return std::min(d, std::max(slowest, every));
}

// Whole lines regained since `at`, one per `interval`, up to `cap`; `at`
// keeps the part of an interval already gone.
void refill(std::size_t& lines, TimePoint& at, TimePoint now, Duration interval, std::size_t cap) {
  if (lines >= cap || interval <= Duration::zero()) {
    at = std::max(at, now);
    return;
  }
  if (now <= at) return;
  const auto gained = static_cast<std::uint64_t>((now - at) / interval);
  if (gained >= cap - lines) {
    lines = cap;
    at = now;
  } else {
    lines += static_cast<std::size_t>(gained);
    at += interval * static_cast<std::int64_t>(gained);
  }
}

// The key shared by every key that finds the table full.
const LineKey& overflow_key() {
  static const LineKey key(Reason("more kinds of line than the table holds"),
                           std::source_location::current());
  return key;
}

}  // namespace

bool LineKey::operator==(const LineKey& other) const noexcept {
  return line_ == other.line_ && words_ == other.words_ && detail_ == other.detail_ &&
         (file_.data() == other.file_.data() || file_ == other.file_);
}

std::size_t LineKey::hash() const noexcept {
  // The file name only matters for keys of the same line number and words.
  std::size_t h = std::hash<std::string_view>{}(words_);
  mix(h, std::hash<std::string_view>{}(detail_));
  mix(h, line_);
  return h;
}

RepeatCoalescer::RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Pace pace, Ceiling ceiling,
                                 std::size_t max_keys)
    : own_thread_(clock == nullptr),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      pace_(pace),
      ceiling_(ceiling),
      max_keys_(std::max<std::size_t>(max_keys, 1)) {
  pace_.burst = std::max<std::size_t>(pace_.burst, 1);
  ceiling_.reserve = std::min(ceiling_.reserve, ceiling_.burst > 0 ? ceiling_.burst - 1 : 0);
  ceiling_lines_ = ceiling_.burst;
  ceiling_at_ = clock_->now();
  flush_hook_ = add_flush_hook([this] { flush(); });
}

RepeatCoalescer::RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Pace pace)
    : RepeatCoalescer(std::move(clock), pace, Ceiling{}) {}

RepeatCoalescer::RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Duration interval,
                                 std::size_t max_keys)
    : RepeatCoalescer(std::move(clock), Pace{1, interval, kPersonPace.quiet, {}}, Ceiling{}, max_keys) {}

RepeatCoalescer::~RepeatCoalescer() {
  remove_flush_hook(flush_hook_);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  flush();
}

Duration RepeatCoalescer::interval(const Entry& e) const {
  return slowed(pace_.every, e.slowed, pace_.slowest);
}

bool RepeatCoalescer::fresh(const Entry& e, TimePoint now) const {
  return e.left_out == 0 && (!e.written || now - e.last_written >= ceiling_.fresh_after);
}

void RepeatCoalescer::refill_ceiling(TimePoint now) {
  if (ceiling_.burst == 0) return;
  if (ceiling_slowed_ > 0 && now - ceiling_spent_at_ >= ceiling_.calm) {
    ceiling_slowed_ = 0;
    ceiling_spent_ = false;
  }
  refill(ceiling_lines_, ceiling_at_, now, slowed(ceiling_.every, ceiling_slowed_, ceiling_.slowest),
         ceiling_.burst);
}

bool RepeatCoalescer::ceiling_has_line(bool closing) const {
  if (ceiling_.burst == 0) return true;
  return ceiling_lines_ > (closing ? 0 : ceiling_.reserve);
}

void RepeatCoalescer::spend_ceiling_line() {
  if (ceiling_.burst == 0) return;
  if (ceiling_lines_ > 0) --ceiling_lines_;
  // Spent, then a line again: it slows down once more.
  if (ceiling_spent_) {
    ceiling_spent_ = false;
    ++ceiling_slowed_;
  }
}

void RepeatCoalescer::note_ceiling_spent(TimePoint now) {
  ceiling_spent_ = true;
  ceiling_spent_at_ = now;
}

void RepeatCoalescer::schedule(TimePoint due) {
  if (next_due_ && *next_due_ <= due) return;
  next_due_ = due;
  if (own_thread_) start_thread();
}

void RepeatCoalescer::sweep(TimePoint now, bool all, std::vector<Closing>& out) {
  last_sweep_ = now;
  next_due_.reset();
  refill_ceiling(now);
  std::optional<TimePoint> due;
  const auto later = [&due](TimePoint t) {
    if (!due || t < *due) due = t;
  };
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = it->second;
    refill(e.lines, e.counted_at, now, interval(e), pace_.burst);
    if (e.left_out > 0) {
      const bool own = e.origin == Origin::Own;
      if (all || (now - e.last_event >= pace_.quiet && (own || ceiling_has_line(true)))) {
        out.push_back(Closing{e.origin, e.level, std::move(e.target), std::move(e.message),
                              std::move(e.fields), e.left_out - 1});
        e.left_out = 0;
        // The closing line spends a line like any other, and tells a count.
        if (e.lines > 0) --e.lines;
        e.written = true;
        e.last_written = now;
        ++e.slowed;
        spend_ceiling_line();
      } else if (now - e.last_event < pace_.quiet) {
        later(e.last_event + pace_.quiet);
      } else {
        // Held back by the ceiling until it has a line again.
        note_ceiling_spent(now);
        later(now + slowed(ceiling_.every, ceiling_slowed_, ceiling_.slowest));
      }
    }
    const bool forgotten =
        e.left_out == 0 && e.lines >= pace_.burst && (ceiling_.burst == 0 || fresh(e, now));
    if (all || forgotten) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  if (due) schedule(*due);
}

void RepeatCoalescer::write(const std::vector<Closing>& closing) {
  std::vector<Field> fields;
  for (const auto& c : closing) {
    fields.clear();
    for (const auto& [name, value] : c.fields) fields.push_back(Field{name, value});
    // Even 0: a late line is told from a fresh one.
    fields.push_back(Field{"suppressed", std::to_string(c.left_out)});
    logging::log(c.level, c.target, c.message, std::span<const Field>(fields), c.origin);
  }
}

void RepeatCoalescer::log(Level level, std::string_view target, const LineKey& key, std::string_view message,
                          std::span<const Field> fields, Origin origin) {
  const auto now = clock_->now();
  std::vector<Closing> closing;
  bool write_line = false;
  std::uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    refill_ceiling(now);
    auto it = table_.find(key);
    if (it == table_.end() && table_.size() >= max_keys_) it = table_.find(overflow_key());
    if (it == table_.end()) {
      const LineKey& stored = table_.size() >= max_keys_ ? overflow_key() : key;
      Entry fresh_entry;
      fresh_entry.lines = pace_.burst;
      fresh_entry.counted_at = now;
      it = table_.emplace(stored, std::move(fresh_entry)).first;
    }
    Entry& e = it->second;
    refill(e.lines, e.counted_at, now, interval(e), pace_.burst);
    e.last_event = now;
    const bool key_line = e.lines > 0;
    // A kind that has written nothing for a while passes the ceiling.
    const bool passes = origin == Origin::Own || fresh(e, now) || ceiling_has_line(false);
    if (key_line && passes) {
      --e.lines;
      if (ceiling_has_line(false)) spend_ceiling_line();
      left_out = e.left_out;
      e.left_out = 0;
      if (left_out > 0) ++e.slowed;
      e.written = true;
      e.last_written = now;
      write_line = true;
    } else {
      if (key_line) note_ceiling_spent(now);
      ++e.left_out;
      e.origin = origin;
      e.level = level;
      e.target.assign(target);
      e.message.assign(message);
      e.fields.resize(fields.size());
      std::size_t i = 0;
      for (const auto& f : fields) {
        e.fields[i].first.assign(f.name);
        e.fields[i].second.assign(f.value);
        ++i;
      }
      schedule(now + pace_.quiet);
    }
    // After this key's own decision, so that its count is told once.
    if (now - last_sweep_ >= pace_.quiet) sweep(now, false, closing);
  }
  write(closing);
  if (!write_line) return;
  if (left_out == 0) {
    logging::log(level, target, message, fields, origin);
    return;
  }
  std::vector<Field> all(fields.begin(), fields.end());
  all.push_back(Field{"suppressed", std::to_string(left_out)});
  logging::log(level, target, message, std::span<const Field>(all), origin);
}

void RepeatCoalescer::start_thread() {
  if (thread_.joinable()) {
    wake_.notify_one();
    return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // The counts are then told by the key's next line or the next flush.
  }
}

void RepeatCoalescer::run() {
  pthread_setname_np(pthread_self(), "virelant-repeat");
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!next_due_) {
      wake_.wait(lock, [this] { return stop_ || next_due_.has_value(); });
      continue;
    }
    const auto now = clock_->now();
    if (now < *next_due_) {
      wake_.wait_for(lock, *next_due_ - now);
      continue;
    }
    std::vector<Closing> closing;
    sweep(now, false, closing);
    lock.unlock();
    write(closing);
    lock.lock();
  }
}

void RepeatCoalescer::write_due() {
  std::vector<Closing> closing;
  {
    std::lock_guard lock(mutex_);
    sweep(clock_->now(), false, closing);
  }
  write(closing);
}

void RepeatCoalescer::flush() {
  std::vector<Closing> closing;
  {
    std::lock_guard lock(mutex_);
    sweep(clock_->now(), true, closing);
  }
  write(closing);
}

std::size_t RepeatCoalescer::tracked_keys() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

RepeatCoalescer& refusal_warnings() {
  // Never destroyed: refusals may be logged while the process exits.
  static auto* coalescer =
      new RepeatCoalescer(nullptr, RepeatCoalescer::kPersonPace, RepeatCoalescer::kAllKinds);
  return *coalescer;
}

void client_line_for(std::string_view target, Level level, Reason reason, std::string_view message,
                     std::span<const Field> fields, const std::source_location& site) {
  refusal_warnings().log(level, target, LineKey(reason, site),
                         message.empty() ? reason.words.view() : message, fields);
}

void account_line(Level level, Reason reason, std::string_view message, std::initializer_list<Field> fields,
                  const std::source_location& site) {
  refusal_warnings().log(level, kDefaultTarget, LineKey(reason, site),
                         message.empty() ? reason.words.view() : message,
                         std::span<const Field>(fields.begin(), fields.size()), Origin::Own);
}

void client_line(Level level, Reason reason, std::string_view message, std::initializer_list<Field> fields,
                 const std::source_location& site) {
  client_line_for(kDefaultTarget, level, reason, message,
                  std::span<const Field>(fields.begin(), fields.size()), site);
}

}  // namespace virelant::logging
