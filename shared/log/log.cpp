#include "shared/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "shared/base/log_text.hpp"
#include "shared/base/setting.hpp"
#include "shared/log/format.hpp"

namespace virelant::logging {
namespace {

// The sinks, which threads read on every line and tests swap, under one
// lock. Not std::atomic<shared_ptr>: this toolchain's load releases its lock
// relaxed, so a store after a load on another thread races with it. The lock
// is held for two pointer copies, so waiting spins rather than sleeps.
class SinksLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct Sinks {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<TestSinkFn> test;
};

struct Dispatcher {
  Sinks current() const {
    std::lock_guard lock(sinks_mu);
    return sinks;
  }
  // Returns the previous one, which the caller releases outside the lock.
  template <class T>
  std::shared_ptr<T> exchange(std::shared_ptr<T> Sinks::*which, std::shared_ptr<T> value) {
    std::lock_guard lock(sinks_mu);
    (sinks.*which).swap(value);
    return value;
  }

  mutable SinksLock sinks_mu;
  Sinks sinks;
  std::mutex hooks_mu;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
  std::uint64_t last_hook = 0;
};

// Never destroyed: threads may still log while the process exits.
Dispatcher& dispatcher() {
  static auto* d = new Dispatcher();
  return *d;
}

bool names_private_target(std::span<const Field> fields) {
  // Events forwarded from another facade carry their original target here.
  for (const auto& f : fields) {
    if (f.name == "log.target" && is_private_target(f.value)) return true;
  }
  return false;
}

void write_fallback(Level level, std::string_view target, std::string_view message, std::string_view fields) {
  if (level > Level::Info) return;
  const auto line = format_line(std::chrono::system_clock::now(), level, target, message, fields, false);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Unusable settings are reported in the log from the first read on (on
// standard error until the program installs its sink).
[[maybe_unused]] const bool kSettingWarningsLogged = [] {
  base::set_setting_warning_sink([](std::string_view message) { log(Level::Warn, kDefaultTarget, message); });
  return true;
}();

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string escape_text(std::string_view text) { return base::escape_line_text(text, {.quotes = true}); }

std::string quote(std::string_view text) { return '"' + escape_text(text) + '"'; }

bool enabled(Level level, std::string_view target) {
  if (is_private_target(target)) return false;
  const auto current = dispatcher().current();
  if (current.test) return true;
  if (current.sink) return current.sink->enabled(level, target);
  return level <= Level::Info;
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void log(Level level, std::string_view raw_target, std::string_view raw_message,
         std::span<const Field> fields, Origin origin) {
  if (is_private_target(raw_target) || names_private_target(fields)) return;
  const auto [sink, test] = dispatcher().current();
  if (!test && (sink ? !sink->enabled(level, raw_target) : level > Level::Info)) return;
  // The one door of every line: whatever a caller passed, the line is one
  // line of visible text of bounded length (render_fields does the fields).
  std::string target_storage;
  std::string message_storage;
  const auto target = line_text(raw_target, kMessageBudget, target_storage);
  const auto message = line_text(raw_message, kMessageBudget, message_storage);
  const auto rendered = render_fields(fields);
  if (test) {
    (*test)(level, target, message, rendered);
  } else if (sink) {
    sink->write(level, target, message, rendered, origin);
  } else {
    write_fallback(level, target, message, rendered);
  }
}

std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink) {
  return dispatcher().exchange(&Sinks::sink, std::move(sink));
}

void flush(int timeout_ms) {
  {
    auto& d = dispatcher();
    std::lock_guard lock(d.hooks_mu);
    for (const auto& [id, hook] : d.hooks) hook();
  }
  if (auto sink = dispatcher().current().sink) sink->flush(timeout_ms);
  std::fflush(stderr);
}

std::uint64_t add_flush_hook(std::function<void()> hook) {
  auto& d = dispatcher();
  std::lock_guard lock(d.hooks_mu);
  d.hooks.emplace_back(++d.last_hook, std::move(hook));
  return d.last_hook;
}

void remove_flush_hook(std::uint64_t id) {
  auto& d = dispatcher();
  std::lock_guard lock(d.hooks_mu);
  std::erase_if(d.hooks, [id](const auto& h) { return h.first == id; });
}

void set_test_sink(TestSinkFn fn) {
  dispatcher().exchange(&Sinks::test, fn ? std::make_shared<TestSinkFn>(std::move(fn)) : nullptr);
}

// ---- ScopedLogCapture ----

struct ScopedLogCapture::State {
  mutable std::mutex mu;
  std::vector<Line> lines;
  std::shared_ptr<TestSinkFn> previous;
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  auto& d = dispatcher();
  std::weak_ptr<State> weak = state_;
  auto fn = std::make_shared<TestSinkFn>(
      [weak](Level level, std::string_view target, std::string_view message, std::string_view fields) {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          s->lines.push_back(Line{level, std::string(target), std::string(message), std::string(fields)});
        }
      });
  state_->previous = d.exchange(&Sinks::test, std::move(fn));
}

ScopedLogCapture::~ScopedLogCapture() { dispatcher().exchange(&Sinks::test, state_->previous); }

std::vector<ScopedLogCapture::Line> ScopedLogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool ScopedLogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(state_->mu);
  for (const auto& l : state_->lines) {
    if (l.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

void ScopedLogCapture::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace virelant::logging
