#pragma once
// The agent's log sink: destination choice, directive filter, line format and
// the non-blocking writer. Everything else logs through shared/log/log.hpp.
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/core/config.hpp"
#include "shared/log/log.hpp"

namespace virelant::agent_log {

inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr std::size_t kMaxDailyFiles = 8;
// A day's file takes no more of the lines clients cause once it holds this
// many bytes, and no more lines at all past the reserve after it, kept for
// the agent's own account (who got in, what the owner did) and errors. So
// whatever writes the log, a day's file holds at most 288 MiB. A busy day of
// the agent's own lines, input diagnostics included, stays well below.
inline constexpr std::uint64_t kDailyFileBudget = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kDailyFileReserve = 32ull * 1024 * 1024;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// ---- directive filter ----

struct Directive {
  std::string target;                   // empty: applies to every target without a better match
  std::optional<logging::Level> level;  // nullopt: "off"
};

// Comma-separated `level`, `target=level` or `target` (= trace). A target
// matches itself and its `::` sub-modules; the longest matching target wins.
class Filter {
 public:
  // nullopt when the list holds no directive or any directive is invalid.
  static std::optional<Filter> parse(std::string_view directives);
  // The list from the variable when set and valid, else "info".
  static Filter from_setting(const std::optional<std::string>& value);

  // Replaces a directive for the same target.
  void add(Directive directive);
  bool enabled(logging::Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// ---- writers (spdlog sinks fed with finished lines) ----

// Standard output, written on the calling thread.
std::shared_ptr<spdlog::sinks::sink> make_stdout_writer();

// Appends to `path`, creating its parent folders first.
std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> open_log_file(
    const std::filesystem::path& path);

// A destination that leaves lines out and tells how many when asked (and
// on its own when it can).
class LeftOutCount {
 public:
  virtual ~LeftOutCount() = default;
  // Writes the count of lines left out since it was last told, if any.
  virtual void tell_left_out() = 0;
};

// Where finished lines go, and what tells the count of those it left out
// (none for a destination that keeps every line).
struct LineDestination {
  template <class S>
  LineDestination(std::shared_ptr<S> to, std::shared_ptr<LeftOutCount> counts = nullptr)  // NOLINT
      : sink(std::move(to)), left_out(std::move(counts)) {}
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_ptr<LeftOutCount> left_out;
};

// "agent.log.YYYY-MM-DD" (UTC) in `folder`, created if missing; moves to the
// next day's file at the first line after a UTC midnight and keeps at most
// `max_files` files whose names start with "agent.log". A file that holds
// `budget` bytes takes no more lines that clients cause, and none past
// `reserve` more, but one that says so each time; the count of the lines
// left out is written when the day's file is left and by tell_left_out().
std::expected<LineDestination, std::string> open_daily_files(const std::filesystem::path& folder,
                                                             std::size_t max_files = kMaxDailyFiles,
                                                             Clock clock = {},
                                                             std::uint64_t budget = kDailyFileBudget,
                                                             std::uint64_t reserve = kDailyFileReserve);

// A dedicated thread writes queued lines to the destination in order. When
// `capacity` lines are waiting, new lines are dropped; callers never wait.
// The count of the lines dropped is written after the lines queued before
// them, and by drain().
class NonBlockingWriter final : public spdlog::sinks::sink {
 public:
  // Error when the writer thread cannot be started.
  static std::expected<std::shared_ptr<NonBlockingWriter>, std::string> start(
      LineDestination destination, std::size_t capacity = kQueueCapacity);

  NonBlockingWriter(LineDestination destination, std::size_t capacity);
  // Stops the thread; lines still queued are not written.
  ~NonBlockingWriter() override;

  // False when the queue is full and the line was dropped. A line that
  // `may_shed` goes first where the destination runs out of room.
  bool try_push(std::string line, bool may_shed = false);
  // Waits until every line accepted so far is written and flushed, then has
  // a destination that left lines out tell how many; false on timeout.
  bool drain(std::chrono::milliseconds timeout);
  std::uint64_t dropped() const;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  struct Queued {
    std::string line;
    bool may_shed = false;
  };
  void run();
  // Writes the count of `dropped` lines (nothing for 0).
  void tell_dropped(std::uint64_t dropped);

  LineDestination destination_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<Queued> queue_;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_told_ = 0;
  std::atomic<bool> colour_{false};  // as the lines written
  bool stop_ = false;
  std::thread thread_;
};

// Filters, formats on the calling thread and hands the line to a writer:
// the queue of a NonBlockingWriter, or a destination written at once.
class FormattingSink final : public logging::Sink {
 public:
  FormattingSink(Filter filter, bool colour, std::shared_ptr<NonBlockingWriter> queued, Clock clock = {});
  FormattingSink(Filter filter, bool colour, LineDestination direct, Clock clock = {});

  bool enabled(logging::Level level, std::string_view target) const override;
  void write(logging::Level level, std::string_view target, std::string_view message, std::string_view fields,
             logging::Origin origin) override;
  void flush(int timeout_ms) override;

 private:
  Filter filter_;
  bool colour_;
  std::shared_ptr<NonBlockingWriter> queued_;
  LineDestination writer_;
  Clock clock_;
};

// ---- set-up ----

struct SetupOptions {
  std::optional<std::filesystem::path> log_file;    // VIRELANT_LOG_FILE
  std::optional<std::filesystem::path> log_folder;  // VIRELANT_LOG_DIR, else $HOME/Library/Logs/Virelant
  std::optional<std::string> filter;                // VIRELANT_LOG
  bool colour = true;                               // NO_COLOR unset or empty
  bool input_diagnostics = false;                   // VIRELANT_INPUT_DEBUG == "1"
  std::size_t queue_capacity = kQueueCapacity;
  Clock clock;  // empty: the system clock
};

SetupOptions read_setup_options(const EnvLookup& env);

enum class Destination { File, DailyFiles, Stdout };

struct SetupResult {
  Destination destination = Destination::Stdout;
  std::optional<std::filesystem::path> path;  // the file or the folder
  bool non_blocking = false;                  // lines go through the writer thread
  bool input_diagnostics = false;             // still on after set-up
  std::vector<std::string> warnings;          // logged at warn level once the sink is installed
};

struct BuiltSink {
  std::shared_ptr<FormattingSink> sink;
  SetupResult result;
};

// The diagnostic writer: file, else daily files, else standard output, always
// behind a NonBlockingWriter. `fell_back` tells that a configured file or
// folder could not be used. Error only when the writer thread cannot start.
struct DiagnosticWriter {
  std::shared_ptr<NonBlockingWriter> writer;
  bool fell_back = false;
  Destination destination = Destination::Stdout;
  std::optional<std::filesystem::path> path;
};
std::expected<DiagnosticWriter, std::string> nonblocking_logging(
    const std::optional<std::filesystem::path>& log_file,
    const std::optional<std::filesystem::path>& log_folder,
    std::shared_ptr<spdlog::sinks::sink> standard_output, std::size_t capacity = kQueueCapacity,
    Clock clock = {});

// Builds the sink without installing it. The error is the reason the daily
// rotating writer could not be created (a fatal start-up condition).
std::expected<BuiltSink, std::string> build_sink(const SetupOptions& options);

// Reads the environment, builds and installs the process sink, then logs the
// set-up warnings. Exits with status 1 after printing "Failed to initialize
// background logging: <error>" when the daily files cannot be created.
SetupResult setup();

}  // namespace virelant::agent_log
