/*
 * Turns the agent's log events into finished lines and carries them to a single file, to one file
 * per UTC day or to standard output. setup() reads the options, has build_sink() choose the
 * destination and installs a FormattingSink, which formats on the calling thread. From there a
 * line goes straight to standard output, or into the queue of a NonBlockingWriter whose thread
 * writes it in batches. Whether a line may be left out travels with it as its spdlog level, which
 * the queue and DailyFileSink read back. Lines lost to a full queue or a full day's file are
 * counted, and the count is written to the log itself.
 */
#include "server/core/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/common.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "shared/base/log_text.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/log/format.hpp"
#include "shared/log/input_debug_switch.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::agent_log {
namespace {

using SystemClock = std::chrono::system_clock;

// Replaces an empty std::function, which would throw when called, so the sinks can call their
// clock without a check.
Clock or_system_clock(Clock clock) {
  if (clock) return clock;
  return [] { return SystemClock::now(); };
}

// Lines arrive finished (with their line feed); the writers must add nothing.
std::unique_ptr<spdlog::formatter> verbatim_formatter() {
  // "%v" is the payload alone; the default end-of-line would put a second line feed after each
  // line.
  return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, std::string{});
}

// A finished line's level says whether it may be shed where room runs out:
// the lines clients cause may, the agent's own account and errors may not.
constexpr auto kKeptLine = spdlog::level::info;
// spdlog's message has no field for this, so its level carries the flag. It is unrelated to the
// level printed in the line, which is already part of the text.
constexpr auto kSheddableLine = spdlog::level::debug;

// The message only views the text, so `line` must outlive the call that consumes it.
// NonBlockingWriter::log() copies the payload for that reason before queueing it.
spdlog::details::log_msg line_message(std::string_view line, bool may_shed = false) {
  return spdlog::details::log_msg(spdlog::string_view_t{}, may_shed ? kSheddableLine : kKeptLine,
                                  spdlog::string_view_t(line.data(), line.size()));
}

// A line of a writer's own about the log itself, in the form of the others.
std::string own_line(SystemClock::time_point when, bool colour, std::string_view message,
                     const logging::Field& field) {
  // The level is fixed at Warn and the target at the default one; these lines go straight to a
  // destination and do not pass the directive filter.
  return logging::format_line(when, logging::Level::Warn, logging::kDefaultTarget, message,
                              logging::render_fields(std::span<const logging::Field>(&field, 1)), colour);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The outer optional tells whether the text is a level at all, the inner one whether that level
// lets anything through. "WARN" gives Warn, "off" gives an engaged outer value with nothing
// inside, and "loud" gives nullopt.
std::optional<std::optional<logging::Level>> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Must stay an explicit empty inner optional: a plain std::nullopt here would mean "not a level"
  // and make the directive invalid.
  if (lower == "off") return std::optional<logging::Level>{};
  if (lower == "error") return logging::Level::Error;
  if (lower == "warn") return logging::Level::Warn;
  if (lower == "info") return logging::Level::Info;
  if (lower == "debug") return logging::Level::Debug;
  if (lower == "trace") return logging::Level::Trace;
  return std::nullopt;
}

// Spaces, '=' and other punctuation are refused, so a mistyped directive fails the whole list
// rather than becoming a target that matches nothing.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(
      t, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

// Log lines name Viewers' addresses and browsers: the folders made on the
// way and the files are for the user alone, whatever the umask. A folder or
// file that exists keeps the mode its owner gave it.
void create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  (void)store::create_private_folder(folder);  // failures show up at open
}

// Made before the writer opens it for appending, which would create it with
// the umask's mode.
void create_private_file(const std::filesystem::path& path) {
  // O_EXCL lets the open succeed only for a file made here, so the fchmod below cannot change the
  // mode of one that was there. O_NOFOLLOW refuses a symbolic link as the last part of the path.
  const base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  // The umask can take bits away from the 0600 given to open; fchmod sets the mode exactly.
  if (fd.valid()) (void)::fchmod(fd.get(), 0600);  // there already, or failing: the open reports it
}

// Month and day are padded with zeros so that names sort by date as plain text, which prune()
// relies on: day 7 of month 3 ends in "03-07". The day is the UTC one, matching the midnight that
// open_for() computes.
std::string day_file_name(SystemClock::time_point when) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(when)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "agent.log.%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Without a pause, each line logged after a failed open would try the open again, with
// file_helper's own retries on the writing thread.
constexpr auto kReopenRetry = std::chrono::minutes(1);

// Daily files on spdlog's file_helper (append mode, open retries, error texts).
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex>, public LeftOutCount {
 public:
  DailyFileSink(std::filesystem::path folder, std::size_t max_files, Clock clock, std::uint64_t budget,
                std::uint64_t reserve)
      : folder_(std::move(folder)),
        max_files_(std::max<std::size_t>(max_files, 1)),
        clock_(std::move(clock)),
        budget_(budget),
        reserve_(reserve) {
    // A failure on this first open leaves the constructor and becomes the error of
    // open_daily_files(). Later failures are caught in sink_it_() and tried again.
    open_for(clock_());  // throws spdlog::spdlog_ex
  }

  // Called from outside log(), so it takes the base sink's mutex itself. sink_it_() already runs
  // under that mutex, which is not recursive, and therefore calls write_left_out() directly.
  void tell_left_out() override {
    std::lock_guard lock(mutex_);
    write_left_out();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto now = clock_();
    // next_open_ is either the next UTC midnight or, after a failed open, the time of the next
    // try. Nothing runs on a timer: the first line at or after that moment triggers the change. An
    // open that fails at 00:00:05 is tried again by the first line from 00:01:05 on.
    if (now >= next_open_) {
      // Has to come before open_for(), which sets the count to zero and points file_ at the new
      // day.
      write_left_out();  // into the day's file it belongs to
      try {
        open_for(now);
      } catch (const spdlog::spdlog_ex&) {
        open_ = false;
        next_open_ = now + kReopenRetry;
      }
    }
    // While no file is open, lines are discarded here, before the budget is looked at and without
    // adding to left_out_.
    if (!open_) return;
    const std::string_view line(msg.payload.data(), msg.payload.size());
    // Taken before the budget check, so that a notice written in place of this line is coloured as
    // the line would have been.
    colour_ = line.starts_with('\x1b');
    const bool may_shed = msg.level == kSheddableLine;
    // A line that fills the limit exactly still fits. With a budget of 1000, a reserve of 200 and
    // 950 bytes in the file, a 100-byte line would reach 1050: a sheddable one is left out, a kept
    // one is written because 1050 is within 1200. A shorter sheddable line of 50 bytes would still
    // go in.
    if (bytes_ + line.size() > budget_ && (may_shed || bytes_ + line.size() > budget_ + reserve_)) {
      if (may_shed && !clients_told_) {
        // Set before the write, so a write that throws does not bring the notice back with the
        // next line. Each of the two notices appears at most once per opened file.
        clients_told_ = true;
        write_own("Daily log file full: lines that clients cause are left out until the next day",
                  {"budget_bytes", std::to_string(budget_)});
      } else if (!may_shed && !full_told_) {
        full_told_ = true;
        write_own("Daily log file full: lines are left out until the next day",
                  {"budget_bytes", std::to_string(budget_ + reserve_)});
      }
      // Counts sheddable and kept lines together, including the one that set off a notice.
      ++left_out_;
      return;
    }
    write(line);
  }

  void flush_() override {
    if (open_) file_.flush();
  }

 private:
  void write(std::string_view line) {
    buffer_.clear();
    buffer_.append(line.data(), line.data() + line.size());
    // Written through file_ directly, so the sink's formatter plays no part for daily files.
    file_.write(buffer_);
    bytes_ += line.size();
  }

  // A line of the file's own, over the budget.
  void write_own(std::string_view message, const logging::Field& field) {
    // Goes to write() and not through sink_it_(), so it skips the budget check, though its bytes
    // still count towards bytes_.
    write(own_line(clock_(), colour_, message, field));
  }

  // The caller must hold the sink's mutex.
  void write_left_out() {
    if (!open_ || left_out_ == 0) return;
    const auto count = left_out_;
    // Cleared before writing: the count is told once, and a failed write is not repeated at the
    // next call.
    left_out_ = 0;
    try {
      write_own("Daily log file full: lines left out", {"suppressed", std::to_string(count)});
      file_.flush();
    } catch (const spdlog::spdlog_ex&) {
    }
  }

  void open_for(SystemClock::time_point now) {
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const auto path = folder_ / day_file_name(now);
    // Marked closed first, so that an open that throws leaves the sink closed; open_ and
    // next_open_ are set only after success, and the caller sets the retry time otherwise.
    open_ = false;
    left_out_ = 0;
    clients_told_ = false;
    full_told_ = false;
    create_private_file(path);
    file_.open(path.string(), false);
    // An existing file is appended to, so its size counts: restarting the agent on the same day
    // does not start a new budget.
    bytes_ = file_.size();
    open_ = true;
    next_open_ = day + std::chrono::days(1);
    prune(path.filename().string());
  }

  // Names sort by date, so the smallest names are the oldest days.
  void prune(const std::string& current) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.starts_with("agent.log") && name != current && it->is_regular_file(ec)) names.push_back(name);
    }
    std::ranges::sort(names);
    const std::size_t keep_others = max_files_ - 1;
    // The current file takes one of the max_files_ places. With 8 allowed and 9 others found, 7
    // may stay: i = 0 and i = 1 remove the two oldest, then 9 - 2 > 7 is false. The constructor's
    // minimum of 1 keeps max_files_ - 1 from wrapping around.
    for (std::size_t i = 0; names.size() - i > keep_others; ++i) {
      std::filesystem::remove(folder_ / names[i], ec);
    }
  }

  std::filesystem::path folder_;
  std::size_t max_files_;
  Clock clock_;
  spdlog::details::file_helper file_;
  spdlog::memory_buf_t buffer_;
  bool open_ = false;
  SystemClock::time_point next_open_{};
  const std::uint64_t budget_;
  const std::uint64_t reserve_;
  std::uint64_t bytes_ = 0;     // in the day's file, from earlier runs too
  std::uint64_t left_out_ = 0;  // since the count was last written
  bool clients_told_ = false;
  bool full_told_ = false;
  bool colour_ = false;  // as the lines written
};

}  // namespace

// ---- Filter ----

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. For "info,a=debug" (12 characters)
  // start goes 0, 5, 13. Empty pieces, as after a trailing comma, are skipped.
  while (start <= directives.size()) {
    auto comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const auto piece = trim_ascii(directives.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    Directive d;
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const auto target = trim_ascii(piece.substr(0, eq));
      const auto level = parse_level(trim_ascii(piece.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      d.target = std::string(target);
      d.level = *level;
    } else if (const auto level = parse_level(piece)) {
      d.level = *level;
    } else if (valid_target(piece)) {
      d.target = std::string(piece);
      d.level = logging::Level::Trace;
    } else {
      return std::nullopt;
    }
    filter.add(std::move(d));
  }
  // A list of nothing but commas and blanks is refused, which makes from_setting() warn and use
  // "info".
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

Filter Filter::from_setting(const std::optional<std::string>& value) {
  if (value) {
    if (auto parsed = parse(*value)) return *std::move(parsed);
    base::warn_unusable(base::setting::log.info, *value, "is not a list of log directives", "\"info\"");
  }
  Filter info;
  info.add(Directive{"", logging::Level::Info});
  return info;
}

// Keeps at most one directive per target, with the last one given winning: "a=info,a=off" leaves a
// off. enabled() needs no rule for ties because of this.
void Filter::add(Directive directive) {
  for (auto& d : directives_) {
    if (d.target == directive.target) {
      d = std::move(directive);
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

bool Filter::enabled(logging::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The general directive is taken only while nothing better is found, so the order in the list
    // does not matter. With "net::tls=debug,net=off,info", the target net::tls::x gets debug,
    // net::dns gets off and the rest get info.
    if (d.target.empty() ? best == nullptr
                         : logging::target_is_within(target, d.target) &&
                               (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  // No matching directive and a match that says "off" both refuse the event. The comparison
  // depends on the order in which logging::Level declares its values.
  return best != nullptr && best->level && level <= *best->level;
}

// ---- writers ----

std::shared_ptr<spdlog::sinks::sink> make_stdout_writer() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(verbatim_formatter());
  return sink;
}

std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> open_log_file(
    const std::filesystem::path& path) {
  create_folders(path.parent_path());
  create_private_file(path);
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
    sink->set_formatter(verbatim_formatter());
    return sink;
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<LineDestination, std::string> open_daily_files(const std::filesystem::path& folder,
                                                             std::size_t max_files, Clock clock,
                                                             std::uint64_t budget, std::uint64_t reserve) {
  create_folders(folder);
  try {
    auto daily = std::make_shared<DailyFileSink>(folder, max_files, or_system_clock(std::move(clock)), budget,
                                                 reserve);
    // The same object is passed twice: as the sink that takes lines and as the LeftOutCount that
    // tells what it left out.
    return LineDestination(daily, daily);
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---- NonBlockingWriter ----

std::expected<std::shared_ptr<NonBlockingWriter>, std::string> NonBlockingWriter::start(
    LineDestination destination, std::size_t capacity) {
  try {
    return std::make_shared<NonBlockingWriter>(std::move(destination), capacity);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

NonBlockingWriter::NonBlockingWriter(LineDestination destination, std::size_t capacity)
    : destination_(std::move(destination)), capacity_(capacity) {
  // Started in the body, when all members are built, since run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

NonBlockingWriter::~NonBlockingWriter() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so the thread cannot miss it between testing its condition and going to
    // sleep. The join then keeps the members alive until run() has returned.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool NonBlockingWriter::try_push(std::string line, bool may_shed) {
  {
    std::lock_guard lock(mu_);
    // Only waiting lines count; a batch the thread has taken is no longer in queue_. Dropped lines
    // are not added to accepted_, so drain() does not wait for them.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Queued{std::move(line), may_shed});
    ++accepted_;
  }
  wake_.notify_one();
  return true;
}

bool NonBlockingWriter::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto target = accepted_;
  if (!idle_.wait_for(lock, timeout, [&] { return written_ >= target || stop_; }) || written_ < target)
    return false;
  const auto untold = dropped_ - dropped_told_;
  // Claimed under the mutex, as run() does too, so each dropped line is told by just one of them.
  // The mutex is released before writing, so callers of try_push() do not wait for the disk.
  dropped_told_ = dropped_;
  lock.unlock();
  tell_dropped(untold);
  if (destination_.left_out) {
    try {
      destination_.left_out->tell_left_out();
    } catch (...) {
    }
  }
  return true;
}

// Runs on the writer thread or on the thread that called drain(), and must be called without mu_
// held.
void NonBlockingWriter::tell_dropped(std::uint64_t dropped) {
  if (dropped == 0) return;
  try {
    const auto line = own_line(SystemClock::now(), colour_.load(std::memory_order_relaxed),
                               "Log queue full: lines left out", {"suppressed", std::to_string(dropped)});
    destination_.sink->log(line_message(line));
    destination_.sink->flush();
  } catch (...) {
  }
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void NonBlockingWriter::log(const spdlog::details::log_msg& msg) {
  try_push(std::string(msg.payload.data(), msg.payload.size()), msg.level == kSheddableLine);
}

// The wait is bounded, so a stuck destination holds the caller for about two seconds at most while
// waiting for queued lines.
void NonBlockingWriter::flush() { drain(std::chrono::seconds(2)); }

void NonBlockingWriter::run() {
  pthread_setname_np(pthread_self(), "virelant-log");
  std::vector<Queued> batch;
  while (true) {
    // Lines dropped before this batch was taken, told after it.
    std::uint64_t untold = 0;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Tested before the queue is taken, so a stop leaves waiting lines unwritten; whoever needs
      // them calls drain() first.
      if (stop_) return;
      // Takes all waiting lines in one step and hands queue_ the emptied vector, so the lock is
      // held briefly and the storage is reused.
      batch.swap(queue_);
      untold = dropped_ - dropped_told_;
      dropped_told_ = dropped_;
    }
    // Write errors are not reported: there is nowhere left to report them.
    for (const auto& queued : batch) {
      try {
        destination_.sink->log(line_message(queued.line, queued.may_shed));
      } catch (...) {
      }
    }
    // Atomic because drain() reads it in tell_dropped() on another thread without the mutex.
    if (!batch.empty()) colour_.store(batch.back().line.starts_with('\x1b'), std::memory_order_relaxed);
    tell_dropped(untold);
    try {
      destination_.sink->flush();
    } catch (...) {
    }
    {
      std::lock_guard lock(mu_);
      // Raised only after the flush, since drain() promises flushed lines. Lines whose write threw
      // are counted too; otherwise drain() would wait for them until its timeout.
      written_ += batch.size();
    }
    idle_.notify_all();
    batch.clear();
  }
}

// ---- FormattingSink ----

FormattingSink::FormattingSink(Filter filter, bool colour, std::shared_ptr<NonBlockingWriter> queued,
                               Clock clock)
    : filter_(std::move(filter)),
      colour_(colour),
      queued_(queued),
      writer_(std::move(queued)),
      clock_(or_system_clock(std::move(clock))) {}

// queued_ stays null here, which is how flush() knows to flush the destination itself.
FormattingSink::FormattingSink(Filter filter, bool colour, LineDestination direct, Clock clock)
    : filter_(std::move(filter)),
      colour_(colour),
      writer_(std::move(direct)),
      clock_(or_system_clock(std::move(clock))) {}

bool FormattingSink::enabled(logging::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

// Does not ask the filter; that is for the caller to do through enabled().
void FormattingSink::write(logging::Level level, std::string_view target, std::string_view message,
                           std::string_view fields, logging::Origin origin) {
  const auto line = logging::format_line(clock_(), level, target, message, fields, colour_);
  // An error is kept even when a peer caused it.
  const bool may_shed = origin == logging::Origin::Peer && level != logging::Level::Error;
  try {
    writer_.sink->log(line_message(line, may_shed));
  } catch (...) {
  }
}

void FormattingSink::flush(int timeout_ms) {
  try {
    if (queued_) {
      // The timeout applies only to the queue; a direct destination is flushed on the calling
      // thread for as long as that takes.
      queued_->drain(std::chrono::milliseconds(timeout_ms));
      return;
    }
    writer_.sink->flush();
    if (writer_.left_out) writer_.left_out->tell_left_out();
  } catch (...) {
  }
}

// ---- set-up ----

SetupOptions read_setup_options(const EnvLookup& env) {
  namespace setting = base::setting;
  SetupOptions o;
  o.log_file = base::read_path(setting::log_file, env);
  o.log_folder = base::read_path(setting::log_dir, env);
  if (!o.log_folder) {
    // An empty HOME names no folder.
    if (auto home = env("HOME"); home && !home->empty())
      o.log_folder = std::filesystem::path(*home) / "Library" / "Logs" / "Virelant";
  }
  o.filter = base::read(setting::log, env);
  const auto no_color = env("NO_COLOR");
  o.colour = !no_color || no_color->empty();
  o.input_diagnostics = base::read(setting::input_debug, env);
  return o;
}

std::expected<DiagnosticWriter, std::string> nonblocking_logging(
    const std::optional<std::filesystem::path>& log_file,
    const std::optional<std::filesystem::path>& log_folder,
    std::shared_ptr<spdlog::sinks::sink> standard_output, std::size_t capacity, Clock clock) {
  DiagnosticWriter out;
  std::optional<LineDestination> destination;
  if (log_file) {
    // A log file that cannot be opened leads to standard output, not on to the folder.
    if (auto file = open_log_file(*log_file)) {
      destination = *std::move(file);
      out.destination = Destination::File;
      out.path = log_file;
    } else {
      out.fell_back = true;
    }
  } else if (log_folder) {
    if (auto daily = open_daily_files(*log_folder, kMaxDailyFiles, std::move(clock))) {
      destination = *std::move(daily);
      out.destination = Destination::DailyFiles;
      out.path = log_folder;
    } else {
      out.fell_back = true;
    }
  }
  if (!destination) destination.emplace(std::move(standard_output));
  auto writer = NonBlockingWriter::start(*std::move(destination), capacity);
  if (!writer) return std::unexpected(std::move(writer.error()));
  out.writer = *std::move(writer);
  return out;
}

std::expected<BuiltSink, std::string> build_sink(const SetupOptions& options) {
  Filter filter = Filter::from_setting(options.filter);
  // Its events are dropped by the privacy rule anyway; the directive keeps the
  // library's own level from flooding the filter decision.
  filter.add(Directive{std::string(logging::kInputSynthesisTarget), logging::Level::Info});
  // add() replaces, so these two directives win over whatever the variable said about the same
  // targets.
  if (options.input_diagnostics)
    filter.add(Directive{std::string(logging::kInputDebugTarget), logging::Level::Info});

  SetupResult result;
  // The queue, or else standard output written at once.
  std::shared_ptr<NonBlockingWriter> writer;

  // With diagnostics on, lines must go through the queue, and a destination that fails is replaced
  // by standard output with a warning. Without them, a failing log file leaves `writer` null and
  // lines go directly to standard output, while a failing folder is returned as an error.
  if (options.input_diagnostics) {
    auto diag = nonblocking_logging(options.log_file, options.log_folder, make_stdout_writer(),
                                    options.queue_capacity, options.clock);
    if (diag) {
      writer = diag->writer;
      result.destination = diag->destination;
      result.path = diag->path;
      result.non_blocking = true;
      result.input_diagnostics = true;
      if (diag->fell_back) {
        result.warnings.emplace_back(
            "Input diagnostic log destination unavailable; using bounded, lossy nonblocking stdout");
      }
    } else {
      result.warnings.emplace_back("Input diagnostics disabled: nonblocking logger unavailable");
    }
  } else if (options.log_file) {
    if (auto file = open_log_file(*options.log_file)) {
      auto queued = NonBlockingWriter::start(*std::move(file), options.queue_capacity);
      if (queued) {
        writer = *std::move(queued);
        result.destination = Destination::File;
        result.path = options.log_file;
        result.non_blocking = true;
      }
    }
  } else if (options.log_folder) {
    auto daily = open_daily_files(*options.log_folder, kMaxDailyFiles, options.clock);
    if (!daily) return std::unexpected(std::move(daily.error()));
    auto queued = NonBlockingWriter::start(*std::move(daily), options.queue_capacity);
    if (!queued) return std::unexpected(std::move(queued.error()));
    writer = *std::move(queued);
    result.destination = Destination::DailyFiles;
    result.path = options.log_folder;
    result.non_blocking = true;
  }

  BuiltSink built;
  built.sink = writer
                   ? std::make_shared<FormattingSink>(std::move(filter), options.colour, std::move(writer),
                                                      options.clock)
                   : std::make_shared<FormattingSink>(std::move(filter), options.colour,
                                                      LineDestination(make_stdout_writer()), options.clock);
  built.result = std::move(result);
  return built;
}

SetupResult setup() {
  // Warnings about the log's own settings wait for the log they concern.
  auto to_log = base::set_setting_warning_sink(nullptr);
  auto options = read_setup_options(process_env());
  // Overrides the value read from the environment with the state of the process-wide switch.
  options.input_diagnostics = logging::input_debug::enabled();
  auto built = build_sink(options);
  if (!built) {
    std::fprintf(stderr, "Failed to initialize background logging: %s\n",
                 base::printable_line(built.error()).c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  // Brings the process-wide switch into line with what build_sink() achieved, before the sink is
  // installed.
  if (options.input_diagnostics && !built->result.input_diagnostics) logging::input_debug::disable();
  // A true result means the installation failed.
  if (logging::install_sink(built->sink)) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::exit(1);
  }
  base::set_setting_warning_sink(std::move(to_log));
  for (const auto& warning : built->result.warnings) logging::log_warn(warning);
  return std::move(built->result);
}

}  // namespace virelant::agent_log
