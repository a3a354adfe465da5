#include "shared/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "shared/base/setting.hpp"
#include "shared/log/format.hpp"

namespace virelant::logging {
namespace {

// Never destroyed: threads may still log while the process exits.
struct Dispatcher {
  std::atomic<std::shared_ptr<Sink>> sink;
  std::atomic<std::shared_ptr<TestSinkFn>> test_sink;
};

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

std::string escape_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::string& out, unsigned v) {
    char buf[8];
    int n = 0;
    do {
      buf[n++] = kHex[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out.push_back(buf[--n]);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      hex(out, c);
      out.push_back('}');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080..U+009F).
      out += "\\u{";
      hex(out, static_cast<unsigned char>(text[i + 1]));
      out.push_back('}');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string quote(std::string_view text) { return '"' + escape_text(text) + '"'; }

bool enabled(Level level, std::string_view target) {
  if (is_private_target(target)) return false;
  auto& d = dispatcher();
  if (d.test_sink.load(std::memory_order_acquire)) return true;
  if (auto sink = d.sink.load(std::memory_order_acquire)) return sink->enabled(level, target);
  return level <= Level::Info;
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (is_private_target(target) || names_private_target(fields)) return;
  auto& d = dispatcher();
  if (auto test = d.test_sink.load(std::memory_order_acquire)) {
    (*test)(level, target, message, render_fields(fields));
    return;
  }
  auto sink = d.sink.load(std::memory_order_acquire);
  if (!sink) {
    if (level <= Level::Info) write_fallback(level, target, message, render_fields(fields));
    return;
  }
  if (!sink->enabled(level, target)) return;
  sink->write(level, target, message, render_fields(fields));
}

std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink) {
  return dispatcher().sink.exchange(std::move(sink), std::memory_order_acq_rel);
}

void flush(int timeout_ms) {
  if (auto sink = dispatcher().sink.load(std::memory_order_acquire)) sink->flush(timeout_ms);
  std::fflush(stderr);
}

void set_test_sink(TestSinkFn fn) {
  auto& d = dispatcher();
  if (fn) {
    d.test_sink.store(std::make_shared<TestSinkFn>(std::move(fn)), std::memory_order_release);
  } else {
    d.test_sink.store(nullptr, std::memory_order_release);
  }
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
  state_->previous = d.test_sink.exchange(std::move(fn), std::memory_order_acq_rel);
}

ScopedLogCapture::~ScopedLogCapture() {
  dispatcher().test_sink.store(state_->previous, std::memory_order_release);
}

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
