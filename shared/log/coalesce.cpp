#include "shared/log/coalesce.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace virelant::logging {

struct RepeatCoalescer::Closing {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::uint64_t left_out;  // before this one
};

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// The key shared by every key that finds the table full.
constexpr std::string_view kOverflowKey{"\0overflow", 9};

}  // namespace

RepeatCoalescer::RepeatCoalescer(std::shared_ptr<const base::Clock> clock, Pace pace, std::size_t max_keys)
    : clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      pace_(pace),
      max_keys_(std::max<std::size_t>(max_keys, 1)),
      own_thread_(!clock) {
  pace_.burst = std::max<std::size_t>(pace_.burst, 1);
  flush_hook_ = add_flush_hook([this] { flush(); });
}

RepeatCoalescer::RepeatCoalescer(std::shared_ptr<const base::Clock> clock,
                                 std::chrono::steady_clock::duration interval, std::size_t max_keys)
    : RepeatCoalescer(std::move(clock), Pace{1, interval, kPersonPace.quiet}, max_keys) {}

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

bool RepeatCoalescer::take_line(Entry& e, TimePoint now) const {
  const auto ahead = e.full_at - now;
  if (ahead > pace_.every * static_cast<std::int64_t>(pace_.burst - 1)) return false;
  e.full_at = std::max(e.full_at, now) + pace_.every;
  return true;
}

void RepeatCoalescer::sweep(TimePoint now, bool all, std::vector<Closing>& out) {
  last_sweep_ = now;
  next_due_.reset();
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = it->second;
    if (e.left_out > 0) {
      if (all || now - e.last_event >= pace_.quiet) {
        out.push_back(
            Closing{e.level, std::move(e.target), std::move(e.message), std::move(e.fields), e.left_out - 1});
        e.left_out = 0;
        // The closing line spends a line of the bucket like any other.
        e.full_at = std::max(e.full_at, now) + pace_.every;
      } else {
        const auto due = e.last_event + pace_.quiet;
        if (!next_due_ || due < *next_due_) next_due_ = due;
      }
    }
    if (all || (e.left_out == 0 && e.full_at <= now)) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

void RepeatCoalescer::write(const std::vector<Closing>& closing) {
  std::vector<Field> fields;
  for (const auto& c : closing) {
    fields.clear();
    for (const auto& [name, value] : c.fields) fields.push_back(Field{name, value});
    if (c.left_out > 0) fields.push_back(Field{"suppressed", std::to_string(c.left_out)});
    logging::log(c.level, c.target, c.message, std::span<const Field>(fields));
  }
}

void RepeatCoalescer::log(Level level, std::string_view target, std::string_view key,
                          std::string_view message, std::initializer_list<Field> fields) {
  const auto now = clock_->now();
  std::vector<Closing> closing;
  bool write_line = false;
  std::uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end() && table_.size() >= max_keys_) {
      key = kOverflowKey;
      it = table_.find(key);
    }
    if (it == table_.end()) {
      it = table_.emplace(std::string(key), Entry{now, now, 0, level, std::string(target), std::string(), {}})
               .first;
    }
    Entry& e = it->second;
    e.last_event = now;
    if (take_line(e, now)) {
      left_out = e.left_out;
      e.left_out = 0;
      write_line = true;
    } else {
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
      if (!next_due_) {
        next_due_ = now + pace_.quiet;
        if (own_thread_) start_thread();
      }
    }
    // After this key's own decision, so that its count is told once.
    if (now - last_sweep_ >= pace_.quiet) sweep(now, false, closing);
  }
  write(closing);
  if (!write_line) return;
  if (left_out == 0) {
    logging::log(level, target, message, fields);
    return;
  }
  std::vector<Field> all(fields.begin(), fields.end());
  all.push_back(Field{"suppressed", std::to_string(left_out)});
  logging::log(level, target, message, std::span<const Field>(all));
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
  static auto* coalescer = new RepeatCoalescer(nullptr, RepeatCoalescer::kPersonPace);
  return *coalescer;
}

}  // namespace virelant::logging
