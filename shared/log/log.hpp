#pragma once
// Process-wide structured log API. Cheap to include: no spdlog/fmt here.
//
// Before a sink is installed (server/core/logging.cpp does that at start-up),
// events at Info or more severe are written to stderr in the same line format
// without colour; Debug/Trace are dropped.
//
// Every event passes log(), which writes its target, message and field
// values as one line of visible text (base::escape_line_text: controls and
// the characters that reorder or hide text escaped, bytes that are not UTF-8
// as \xNN) of bounded length (kMessageBudget, kFieldValueBudget in
// format.hpp), whatever the caller passed; text that comes from outside is
// still cut where a caller names it (base::bound_text).
//
// Events whose target is `virelant_input_synthesis` or `virelant_websocket`
// (or a module below them, `name::...`) are always dropped, whatever sink or
// capture is active, so typed text and frame contents never reach a log.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virelant::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

// One `name=value` pair appended to the line.
struct Field {
  std::string_view name;
  std::string value;
};

inline constexpr std::string_view kDefaultTarget = "virelant_server";

// Whose account a line is: the program's own, or one a peer can cause as
// often as it sends (written through the coalescer, shared/log/coalesce.hpp).
// When room runs out, peers' lines go first.
enum class Origin { Own, Peer };

// Emits one event. Fields are printed in order as ` name=value`.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});
// The same with fields built at run time.
void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
         Origin origin = Origin::Own);

// True when an event at `level` for `target` would reach the sink (use it to
// skip building expensive messages).
bool enabled(Level level, std::string_view target);

// Upper-case level name: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// `text` in double quotes with `"` and backslash escaped, controls and the
// rest as every line escapes them: the form for text-valued fields.
std::string quote(std::string_view text);
// The same escaping without the quotes.
std::string escape_text(std::string_view text);

// The installed destination. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // `fields` is already rendered as " a=1 b=2" (empty when there are none).
  virtual void write(Level level, std::string_view target, std::string_view message, std::string_view fields,
                     Origin origin) = 0;
  // Drains pending lines, waiting at most about `timeout_ms`.
  virtual void flush(int timeout_ms) = 0;
};

// Installs the process sink (nullptr restores the stderr fallback). Returns the previous one.
std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink);

// Runs the flush hooks, then drains the installed sink (bounded wait); call
// before the process exits.
void flush(int timeout_ms = 2000);

// Lines held back to be written later (the counts of left-out repeats) are
// written by a hook that flush() runs first. Returns the hook's id;
// remove_flush_hook waits for a run of it under way.
std::uint64_t add_flush_hook(std::function<void()> hook);
void remove_flush_hook(std::uint64_t id);

// Test hook: while set, every event (all levels, no filtering) goes to `fn`
// instead of the installed sink. Pass an empty function to clear.
using TestSinkFn =
    std::function<void(Level, std::string_view target, std::string_view message, std::string_view fields)>;
void set_test_sink(TestSinkFn fn);

// Captures lines for the lifetime of the object (tests only).
class ScopedLogCapture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
    std::string fields;  // " a=1 b=2"
  };
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<Line> lines() const;
  // True when some captured message contains `needle`.
  bool contains(std::string_view needle) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline void log_at(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields = {}) {
  log(level, target, message, fields);
}
inline void log_error(std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Error, kDefaultTarget, message, fields);
}
inline void log_warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Warn, kDefaultTarget, message, fields);
}
inline void log_info(std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Info, kDefaultTarget, message, fields);
}
inline void log_debug(std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Debug, kDefaultTarget, message, fields);
}
inline void log_trace(std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Trace, kDefaultTarget, message, fields);
}

}  // namespace virelant::logging
