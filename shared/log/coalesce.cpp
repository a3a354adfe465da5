#include "shared/log/coalesce.hpp"

#include <algorithm>
#include <vector>

namespace virelant::logging {

struct RepeatCoalescer::Closing {
  Level level;
  std::string target;
  std::string message;
  std::uint64_t left_out;
};

namespace {

// The key shared by every key that finds the table full.
constexpr std::string_view kOverflowKey{"\0overflow", 9};

}  // namespace

RepeatCoalescer::RepeatCoalescer(std::shared_ptr<const base::Clock> clock,
                                 std::chrono::steady_clock::duration interval, std::size_t max_keys)
    : clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      interval_(interval),
      max_keys_(std::max<std::size_t>(max_keys, 1)) {}

void RepeatCoalescer::sweep(std::chrono::steady_clock::time_point now, bool all, std::vector<Closing>& out) {
  last_sweep_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = it->second;
    const bool due = all || now - e.written >= interval_;
    if (!due) {
      ++it;
      continue;
    }
    if (e.left_out > 0) {
      out.push_back(Closing{e.level, e.target, e.message, e.left_out});
      // The closing line counts as the key's line for this interval.
      e.left_out = 0;
      e.written = now;
      if (!all) {
        ++it;
        continue;
      }
    }
    it = table_.erase(it);
  }
}

void RepeatCoalescer::log(Level level, std::string_view target, std::string_view key,
                          std::string_view message, std::initializer_list<Field> fields) {
  const auto now = clock_->now();
  std::vector<Closing> closing;
  bool write = false;
  std::uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end() && table_.size() >= max_keys_) {
      key = kOverflowKey;
      it = table_.find(key);
    }
    if (it == table_.end()) {
      it = table_.emplace(std::string(key), Entry{now, 0, level, std::string(target), std::string()}).first;
      write = true;
    } else if (now - it->second.written >= interval_) {
      left_out = it->second.left_out;
      it->second.left_out = 0;
      it->second.written = now;
      write = true;
    } else {
      ++it->second.left_out;
      it->second.level = level;
      it->second.target.assign(target);
      it->second.message.assign(message);
    }
    // After this key's own decision, so a due key gets one line, not two.
    if (now - last_sweep_ >= interval_) sweep(now, false, closing);
  }
  for (const auto& c : closing) {
    const Field count{"suppressed", std::to_string(c.left_out)};
    logging::log(c.level, c.target, c.message, std::span<const Field>(&count, 1));
  }
  if (!write) return;
  if (left_out == 0) {
    logging::log(level, target, message, fields);
    return;
  }
  std::vector<Field> all(fields.begin(), fields.end());
  all.push_back(Field{"suppressed", std::to_string(left_out)});
  logging::log(level, target, message, std::span<const Field>(all));
}

void RepeatCoalescer::flush() {
  std::vector<Closing> closing;
  {
    std::lock_guard lock(mutex_);
    sweep(clock_->now(), true, closing);
  }
  for (const auto& c : closing) {
    const Field count{"suppressed", std::to_string(c.left_out)};
    logging::log(c.level, c.target, c.message, std::span<const Field>(&count, 1));
  }
}

std::size_t RepeatCoalescer::tracked_keys() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

RepeatCoalescer& refusal_warnings() {
  // Never destroyed: refusals may be logged while the process exits.
  static auto* coalescer = new RepeatCoalescer();
  return *coalescer;
}

}  // namespace virelant::logging
