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

// Three bytes of `text` and its size, packed.
std::size_t ends_of(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(text[i]));
  };
  return text.size() << 24 | byte(0) << 16 | byte(text.size() / 2) << 8 | byte(text.size() - 1);
}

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

// About what a line takes in the file: time, level and separators, then
// its text.
constexpr std::size_t kLineFrame = 40;
constexpr std::size_t kCountBytes = 16;  // " suppressed=N"

std::size_t line_bytes(std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::size_t n = kLineFrame + target.size() + message.size();
  for (const auto& f : fields) n += 2 + f.name.size() + f.value.size();
  return n;
}

std::size_t line_bytes(std::string_view target, std::string_view message,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
  std::size_t n = kLineFrame + kCountBytes + target.size() + message.size();
  for (const auto& [name, value] : fields) n += 2 + name.size() + value.size();
  return n;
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
  // Cheap: the line number and a few bytes of the words tell the
  // program's few kinds apart, and equality settles the rest. The file name
  // only matters for keys of the same line number and words.
  std::size_t h = line_;
  mix(h, ends_of(words_));
  mix(h, ends_of(detail_));
  return h;
}

std::size_t RepeatCoalescer::CauseHash::operator()(const Cause& cause) const noexcept {
  std::size_t h = static_cast<std::size_t>(cause.kind());
  mix(h, static_cast<std::size_t>(cause.id()));
  return h;
}

std::size_t RepeatCoalescer::SlotHash::operator()(const Slot& slot) const noexcept {
  std::size_t h = slot.key.hash();
  mix(h, CauseHash{}(slot.cause));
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
  flush_hook_ = add_flush_hook([this] { flush(); });
}

RepeatCoalescer::RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Pace pace)
    : RepeatCoalescer(std::move(clock), pace, Ceiling{}) {}

RepeatCoalescer::RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Duration interval,
                                 std::size_t max_keys)
    : RepeatCoalescer(std::move(clock), Pace{1, interval, kPersonPace.quiet, {}, 0}, Ceiling{}, max_keys) {}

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

RepeatCoalescer::Home& RepeatCoalescer::home_of(Cause& cause, TimePoint now) {
  // A flood comes from one origin: its home is the one of the last event.
  // A session past the bound is not kept, so it finds its own home once
  // there is room again.
  if (last_home_ && last_cause_ == cause) return *last_home_;
  const Cause asked = cause;
  Home& h = find_home(cause, now);
  last_cause_ = cause;
  last_home_ = cause == asked ? &h : nullptr;
  return h;
}

RepeatCoalescer::Home& RepeatCoalescer::find_home(Cause& cause, TimePoint now) {
  auto it = homes_.find(cause);
  if (it != homes_.end()) return it->second;
  if (cause.kind() == Cause::Kind::Session) {
    // Past the bound, the sessions that come later share one ceiling.
    if (sessions_ >= ceiling_.origins) {
      cause = Cause::session(~std::uint64_t{0});
      it = homes_.find(cause);
      if (it != homes_.end()) return it->second;
    }
    ++sessions_;
  }
  Home h;
  h.bounded = ceiling_.burst > 0 && cause.kind() != Cause::Kind::Diagnostics;
  h.lines = ceiling_.burst;
  h.at = now;
  h.day_start = now;
  return homes_.emplace(cause, h).first->second;
}

RepeatCoalescer::Entry& RepeatCoalescer::entry_of(Cause cause, const LineKey& key, TimePoint now) {
  Home& home = home_of(cause, now);
  auto it = table_.find(Slot{cause, key});
  if (it != table_.end()) return it->second;
  const bool full = table_.size() >= max_keys_;
  if (full) {
    it = table_.find(Slot{cause, overflow_key()});
    if (it != table_.end()) return it->second;
  }
  Entry e;
  e.home = &home;
  e.lines = pace_.burst;
  e.counted_at = now;
  e.hour_start = now;
  ++home.keys;
  return table_.emplace(Slot{cause, full ? overflow_key() : key}, std::move(e)).first->second;
}

void RepeatCoalescer::refill_ceiling(Home& h, TimePoint now) const {
  if (!h.bounded) return;
  if (h.slowed > 0 && now - h.spent_at >= ceiling_.calm) {
    h.slowed = 0;
    h.spent = false;
  }
  refill(h.lines, h.at, now, slowed(ceiling_.every, h.slowed, ceiling_.slowest), ceiling_.burst);
  if (now - h.day_start >= kDay) {
    h.day_start = now;
    h.day_bytes = 0;
    h.account_bytes = 0;
  }
}

bool RepeatCoalescer::ceiling_has_line(const Home& h, bool closing) const {
  if (!h.bounded) return true;
  return h.lines > (closing ? 0 : ceiling_.reserve);
}

void RepeatCoalescer::spend_ceiling_line(Home& h) const {
  if (!h.bounded) return;
  if (h.lines > 0) --h.lines;
  // Spent, then a line again: it slows down once more.
  if (h.spent) {
    h.spent = false;
    ++h.slowed;
  }
}

void RepeatCoalescer::note_ceiling_spent(Home& h, TimePoint now) {
  h.spent = true;
  h.spent_at = now;
}

bool RepeatCoalescer::share_spent(const Entry& e) const {
  const Home& h = *e.home;
  if (!h.bounded) return false;
  if (e.origin == Origin::Own) return ceiling_.account_share > 0 && h.account_bytes >= ceiling_.account_share;
  return ceiling_.day_share > 0 && h.day_bytes >= ceiling_.day_share;
}

void RepeatCoalescer::count_written(Entry& e, TimePoint now, std::size_t bytes) {
  e.written = true;
  e.last_written = now;
  if (pace_.hourly > 0) {
    if (now - e.hour_start >= std::chrono::hours(1)) {
      e.hour_start = now;
      e.hour_lines = 0;
    }
    // Past its hour's lines a key slows as when it tells a count.
    if (++e.hour_lines > pace_.hourly) ++e.slowed;
  }
  Home& h = *e.home;
  (e.origin == Origin::Own ? h.account_bytes : h.day_bytes) += bytes;
}

void RepeatCoalescer::schedule(TimePoint due) {
  if (next_due_ && *next_due_ <= due) return;
  next_due_ = due;
  if (own_thread_) start_thread();
}

void RepeatCoalescer::sweep(TimePoint now, bool all, std::vector<Closing>& out) {
  last_sweep_ = now;
  next_due_.reset();
  for (auto& [cause, h] : homes_) refill_ceiling(h, now);
  std::optional<TimePoint> due;
  const auto later = [&due](TimePoint t) {
    if (!due || t < *due) due = t;
  };
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = it->second;
    Home& h = *e.home;
    rest(e, now);
    if (e.left_out > 0) {
      const bool quiet = now - e.last_event >= pace_.quiet;
      const bool own = e.origin == Origin::Own;
      const bool shared_out = share_spent(e);
      if (all || (quiet && !shared_out && (own || ceiling_has_line(h, true)))) {
        const std::uint64_t told = e.left_out - 1;
        const std::size_t bytes = line_bytes(e.target, e.message, e.fields);
        out.push_back(
            Closing{e.origin, e.level, std::move(e.target), std::move(e.message), std::move(e.fields), told});
        e.left_out = 0;
        // The closing line spends a line like any other; it slows the key
        // only when it tells lines left out.
        if (e.lines > 0) --e.lines;
        if (told > 0) ++e.slowed;
        count_written(e, now, bytes);
        if (!own) spend_ceiling_line(h);
      } else if (!quiet) {
        later(e.last_event + pace_.quiet);
      } else if (shared_out) {
        later(h.day_start + kDay);
      } else {
        // Held back by the ceiling until it has a line again.
        note_ceiling_spent(h, now);
        later(now + slowed(ceiling_.every, h.slowed, ceiling_.slowest));
      }
    }
    if (all || forgettable(e, now)) {
      --h.keys;
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = homes_.begin(); it != homes_.end();) {
    const Home& h = it->second;
    // An origin that wrote much is kept for its day, so that going quiet
    // never gives it a new share.
    const bool small = !h.bounded || ceiling_.day_share == 0 ||
                       h.day_bytes + h.account_bytes <= ceiling_.day_share / 16 || now - h.day_start >= kDay;
    const bool calm = !h.bounded || (h.lines >= ceiling_.burst && h.slowed == 0);
    if (all || (h.keys == 0 && calm && small)) {
      if (&it->second == last_home_) last_home_ = nullptr;
      sessions_ -= it->first.kind() == Cause::Kind::Session;
      it = homes_.erase(it);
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

void RepeatCoalescer::rest(Entry& e, TimePoint now) const {
  refill(e.lines, e.counted_at, now, interval(e), pace_.burst);
  // Quiet long enough: fast again.
  if (e.slowed > 0 && e.left_out == 0 && e.lines >= pace_.burst && (ceiling_.burst == 0 || fresh(e, now)))
    e.slowed = 0;
}

bool RepeatCoalescer::forgettable(const Entry& e, TimePoint now) const {
  if (e.left_out > 0 || e.lines < pace_.burst || e.slowed > 0) return false;
  if (ceiling_.burst > 0 && !fresh(e, now)) return false;
  // A key that wrote more than a burst this hour keeps its count, so that
  // a pause never gives it a new hour.
  return pace_.hourly == 0 || e.hour_lines <= pace_.burst || now - e.hour_start >= std::chrono::hours(1);
}

void RepeatCoalescer::log(Cause cause, Level level, std::string_view target, const LineKey& key,
                          std::string_view message, std::span<const Field> fields, Origin origin) {
  if (cause.kind() == Cause::Kind::Agent) {
    logging::log(level, target, message, fields, Origin::Own);
    return;
  }
  const auto now = clock_->now();
  std::vector<Closing> closing;
  bool write_line = false;
  std::uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    Entry& e = entry_of(cause, key, now);
    Home& h = *e.home;
    refill_ceiling(h, now);
    rest(e, now);
    e.last_event = now;
    e.origin = origin;
    const bool key_line = e.lines > 0;
    // A kind that has written nothing for a while passes the ceiling.
    const bool shared_out = share_spent(e);
    const bool passes = !shared_out && (origin == Origin::Own || fresh(e, now) || ceiling_has_line(h, false));
    if (key_line && passes) {
      --e.lines;
      if (ceiling_has_line(h, false)) spend_ceiling_line(h);
      left_out = e.left_out;
      e.left_out = 0;
      if (left_out > 0) ++e.slowed;
      count_written(e, now, line_bytes(target, message, fields) + (left_out > 0 ? kCountBytes : 0));
      write_line = true;
    } else {
      if (key_line && !shared_out) note_ceiling_spent(h, now);
      ++e.left_out;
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

std::size_t RepeatCoalescer::tracked_origins() const {
  std::lock_guard lock(mutex_);
  return homes_.size();
}

namespace {

RepeatCoalescer& client_lines() {
  // Never destroyed: refusals may be logged while the process exits.
  static auto* coalescer =
      new RepeatCoalescer(nullptr, RepeatCoalescer::kPersonPace, RepeatCoalescer::kAllKinds);
  return *coalescer;
}

}  // namespace

void flush_client_lines() { client_lines().flush(); }

void client_line(Cause cause, Level level, Reason reason, std::string_view message,
                 std::span<const Field> fields, const std::source_location& site) {
  client_lines().log(cause, level, kDefaultTarget, LineKey(reason, site),
                     message.empty() ? reason.words.view() : message, fields);
}

void client_line(Cause cause, Level level, Reason reason, std::string_view message,
                 std::initializer_list<Field> fields, const std::source_location& site) {
  client_line(cause, level, reason, message, std::span<const Field>(fields.begin(), fields.size()), site);
}

void diagnostic_line(std::string_view target, Level level, Reason reason, std::string_view message,
                     std::span<const Field> fields, const std::source_location& site) {
  client_lines().log(Cause::diagnostics(), level, target, LineKey(reason, site),
                     message.empty() ? reason.words.view() : message, fields);
}

void account_line(Cause cause, Level level, Reason reason, std::string_view message,
                  std::initializer_list<Field> fields, const std::source_location& site) {
  client_lines().log(cause, level, kDefaultTarget, LineKey(reason, site),
                     message.empty() ? reason.words.view() : message,
                     std::span<const Field>(fields.begin(), fields.size()), Origin::Own);
}

}  // namespace virelant::logging
