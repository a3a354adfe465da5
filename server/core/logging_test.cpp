/*
 * Checks the agent's logging from the text of its settings to the bytes on disk. Most set-up tests
 * follow one path: an environment or a hand-filled SetupOptions goes to build_sink, a line is
 * emitted and flushed, and then the file or the captured stdout is read back. Tests of daily files
 * pass in their own clock, because it decides both the file name and the time stamp. The queue is
 * tested apart, with a sink that blocks on demand so that full and stuck states come about by
 * order of calls rather than by timing.
 */
#include "server/core/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "shared/log/format.hpp"
#include "tests/support/files.hpp"

namespace virelant::agent_log {
namespace {

using namespace std::chrono;
using Env = std::map<std::string, std::string>;

// The map is moved into the closure, so the lookup owns its data and may outlive the caller's map.
// An absent name gives nullopt while a name set to "" gives an empty string; the NO_COLOR cases
// depend on that difference.
EnvLookup logging_env(Env vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A file that can't be opened reads as an empty string, so a test that expects some text fails on
// its own message instead of on an exception.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each case asks whether a line of the given level and target passes the directives. The most
// specific matching target decides, whatever the others say: with
// "virelant_server=debug,virelant_server::live=error" a Warn from "virelant_server::live::roster"
// is refused, although the shorter target would let it through. A target matches itself and what
// follows it after "::", so "virelant_server::inputs" gets the "info" default and not the trace
// level of "virelant_server::input".
TEST(Filter, DirectiveMatching) {
  const struct {
    std::string_view directives;
    logging::Level level;
    std::string_view target;
    bool enabled;
  } cases[] = {
      {"info", logging::Level::Info, "virelant_server", true},
      {"info", logging::Level::Debug, "virelant_server", false},
      {"WARN", logging::Level::Warn, "anything", true},
      {"warn", logging::Level::Info, "anything", false},
      {"info,virelant_server::input=trace", logging::Level::Trace, "virelant_server::input", true},
      {"info,virelant_server::input=trace", logging::Level::Trace, "virelant_server::input::lifecycle", true},
      {"info,virelant_server::input=trace", logging::Level::Trace, "virelant_server::inputs",
       false},  // not a module boundary
      {"info,virelant_server::input=trace", logging::Level::Trace, "virelant_server", false},
      {"virelant_server=debug,virelant_server::live=error", logging::Level::Warn,
       "virelant_server::live::roster", false},
      {"virelant_server=debug,virelant_server::live=error", logging::Level::Debug, "virelant_server::files",
       true},
      {"virelant_server=debug", logging::Level::Error, "other_crate", false},  // no default directive: off
      {"debug,noisy=off", logging::Level::Error, "noisy::sub", false},
      {"virelant_server", logging::Level::Trace, "virelant_server::x", true},  // bare target: everything
      {" error , virelant_server = info ", logging::Level::Info, "virelant_server", true},
      {"info,,", logging::Level::Info, "x", true},
      {"info,debug", logging::Level::Debug, "x", true},  // a later directive for the same target wins
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.directives);
    // Stops here on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
  }
}

// One bad directive discards the whole list: "info,a b=debug" doesn't keep its valid "info" part.
// Stray commas are skipped, as "info,," shows in the cases above, but a list with no directive at
// all, such as "" or " , ", counts as invalid.
TEST(Filter, InvalidListFallsBackToInfo) {
  for (std::string_view directives :
       {"info=", "x=info=debug", "x=loud", "=info", "info,a b=debug", "a[span]=debug", "", " , "}) {
    EXPECT_FALSE(Filter::parse(directives)) << directives;
    // from_setting never reports the bad list to its caller here; the result shows it by letting
    // Info through and stopping Debug, which is the default level.
    const auto f = Filter::from_setting(std::string(directives));
    EXPECT_TRUE(f.enabled(logging::Level::Info, "virelant_server")) << directives;
    EXPECT_FALSE(f.enabled(logging::Level::Debug, "virelant_server")) << directives;
  }
  // A setting that is absent ends at the same default as an invalid one.
  EXPECT_FALSE(Filter::from_setting(std::nullopt).enabled(logging::Level::Debug, "x"));
}

// VIRELANT_LOG_DIR takes precedence over the folder derived from HOME. A named file doesn't clear
// the folder: both are returned, and build_sink chooses between them. NO_COLOR turns colour off
// only when it isn't empty, and VIRELANT_INPUT_DEBUG must be exactly "1", so "true" and "1 " leave
// diagnostics off.
TEST(SetupOptions, FromEnvironment) {
  const struct {
    Env env;
    std::optional<std::filesystem::path> file;
    std::optional<std::filesystem::path> folder;
    bool colour;
    bool diagnostics;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, true, false},
      {{{"HOME", "/home/u"}}, std::nullopt, "/home/u/Library/Logs/Virelant", true, false},
      {{{"HOME", "/home/u"}, {"VIRELANT_LOG_DIR", "/var/log/v"}}, std::nullopt, "/var/log/v", true, false},
      {{{"VIRELANT_LOG_FILE", "/tmp/a.log"}, {"VIRELANT_LOG_DIR", "/d"}}, "/tmp/a.log", "/d", true, false},
      {{{"NO_COLOR", "1"}}, std::nullopt, std::nullopt, false, false},
      {{{"NO_COLOR", ""}}, std::nullopt, std::nullopt, true, false},
      {{{"VIRELANT_INPUT_DEBUG", "1"}}, std::nullopt, std::nullopt, true, true},
      {{{"VIRELANT_INPUT_DEBUG", "true"}}, std::nullopt, std::nullopt, true, false},
      {{{"VIRELANT_INPUT_DEBUG", "1 "}}, std::nullopt, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    const auto o = read_setup_options(logging_env(c.env));
    EXPECT_EQ(o.log_file, c.file);
    EXPECT_EQ(o.log_folder, c.folder);
    EXPECT_EQ(o.colour, c.colour);
    EXPECT_EQ(o.input_diagnostics, c.diagnostics);
  }
  // The filter text is passed on as written.
  EXPECT_EQ(read_setup_options(logging_env({{"VIRELANT_LOG", "debug"}})).filter, "debug");
}

// Gives each test its own temporary folder and a fixed time, so that neither the real date nor
// files of another test affect the result.
class LoggingSetup : public testing::Test {
 protected:
  // Emits one line through a freshly built sink and drains it.
  static void emit(FormattingSink& sink, std::string_view message,
                   logging::Level level = logging::Level::Info, std::string_view target = "virelant_server") {
    // The filter is asked before the write, so a line it refuses doesn't reach write() at all.
    if (sink.enabled(level, target)) sink.write(level, target, message, " k=v", logging::Origin::Own);
    // A queued sink writes on another thread. Without the flush, reading the file straight
    // afterwards would race with that thread.
    sink.flush(5000);
  }

  // Must stay declared before dir_, which is initialised from it; members are built in order of
  // declaration.
  testkit::TempDir tmp_{"virelant-logging"};
  const std::filesystem::path dir_ = tmp_.path();
  // Noon UTC on 17 May 2024. Adding twelve hours gives exactly the first moment of the next day,
  // which the budget test uses to change files.
  const system_clock::time_point day_ = sys_days{year{2024} / 5 / 17} + hours{12};
};

// Builds the sink twice on the same options, as two runs of the agent would, and expects the
// second to add to the file instead of replacing it.
TEST_F(LoggingSetup, FileInMissingFolderIsCreatedAndAppended) {
  SetupOptions o;
  o.log_file = dir_ / "a" / "b" / "agent.log";
  o.log_folder = dir_ / "daily";  // ignored when a file is named
  o.colour = false;
  auto built = build_sink(o);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->result.destination, Destination::File);
  EXPECT_TRUE(built->result.non_blocking);
  emit(*built->sink, "first");
  // Gives up the first sink before the same file is opened again, so the two runs don't overlap.
  built.value().sink.reset();

  auto again = build_sink(o);
  ASSERT_TRUE(again);
  emit(*again->sink, "second");
  const auto text = read_file(*o.log_file);
  EXPECT_NE(text.find("virelant_server: first k=v\n"), std::string::npos) << text;
  // If the second build had truncated the file, "first" would be npos, the largest value, and this
  // comparison would fail.
  EXPECT_LT(text.find("first"), text.find("second"));
  // A folder that isn't used mustn't be created as a side effect either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "daily"));
}

TEST_F(LoggingSetup, UnusableFileFallsBackToStdoutSilently) {
  // A path below a regular file can't be created by any user, root included, which a folder with
  // its permissions removed wouldn't guarantee.
  std::ofstream(dir_ / "plain") << "x";
  SetupOptions o;
  o.log_file = dir_ / "plain" / "agent.log";  // parent is a regular file
  // Both captures start before build_sink, so anything printed during set-up is seen as well. They
  // end after emit has flushed.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto built = build_sink(o);
  ASSERT_TRUE(built);
  emit(*built->sink, "to stdout");
  const auto out = testing::internal::GetCapturedStdout();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(built->result.destination, Destination::Stdout);
  EXPECT_FALSE(built->result.non_blocking);
  // The same failure does give a warning when input diagnostics are on; see
  // DiagnosticsUseTheQueueAndWarnOnFallback.
  EXPECT_TRUE(built->result.warnings.empty());
  EXPECT_NE(out.find("to stdout k=v"), std::string::npos);
  EXPECT_EQ(err, "");
}

// An empty environment has no HOME, so there is no folder to derive and stdout is what remains.
TEST_F(LoggingSetup, NoFileNoFolderWritesStdout) {
  SetupOptions o = read_setup_options(logging_env({}));
  testing::internal::CaptureStdout();
  auto built = build_sink(o);
  ASSERT_TRUE(built);
  emit(*built->sink, "plain stdout");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("plain stdout"), std::string::npos);
  EXPECT_EQ(built->result.destination, Destination::Stdout);
}

TEST_F(LoggingSetup, DailyFilesUnderHomeKeepAtMostEight) {
  const auto folder = dir_ / "Library/Logs/Virelant";
  std::filesystem::create_directories(folder);
  // Nine old files plus today's make ten. Keeping eight removes the two oldest, 1 and 2 May, and
  // leaves 3 to 9 May and 17 May.
  for (int d = 1; d <= 9; ++d) std::ofstream(folder / ("agent.log.2024-05-0" + std::to_string(d))) << "old\n";
  // Shares the folder but not the name pattern, so it must neither be removed nor count towards
  // the eight.
  std::ofstream(folder / "unrelated.txt") << "keep\n";

  SetupOptions o = read_setup_options(logging_env({{"HOME", dir_.string()}}));
  // Fixes today's file name; with the real clock the expected list would change daily.
  o.clock = [this] { return day_; };
  auto built = build_sink(o);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->result.destination, Destination::DailyFiles);
  emit(*built->sink, "today");

  EXPECT_NE(read_file(folder / "agent.log.2024-05-17").find("today"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // directory_iterator promises no order. The dates are written year first, so sorting by name
  // also sorts by day.
  std::ranges::sort(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{"agent.log.2024-05-03", "agent.log.2024-05-04", "agent.log.2024-05-05",
                                      "agent.log.2024-05-06", "agent.log.2024-05-07", "agent.log.2024-05-08",
                                      "agent.log.2024-05-09", "agent.log.2024-05-17", "unrelated.txt"}));
}

// Log lines name Viewers' addresses: what set-up makes is for the user
// alone, whatever the umask, and a folder that exists keeps its mode.
TEST_F(LoggingSetup, NewLogFoldersAndFilesAreTheUsersAlone) {
  // In octal, as chmod takes it.
  const auto mode = [](const std::filesystem::path& p) {
    // The mask 07777 strips the file type and keeps the permission bits with setuid, setgid and
    // sticky, so a stray special bit would show up too. A path that can't be read gives "missing",
    // which then appears in the failed comparison.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::string("missing");
    std::ostringstream text;
    text << '0' << std::oct << (st.st_mode & 07777);
    return text.str();
  };
  const auto day_file = [](const std::filesystem::path& folder) { return folder / "agent.log.2024-05-17"; };
  struct Case {
    const char* what;
    mode_t umask;
    const char* existing_folder_mode;  // none: no folder yet
    bool named_file;
  };
  // The 0277 case shows why asking for a mode at creation isn't enough: the kernel clears the
  // umask's bits, so a folder requested as 0700 would come out as 0500 and a file requested as
  // 0600 as 0400. The expected modes are the same under each umask here.
  const Case cases[] = {
      {"daily files below a new home folder", 022, nullptr, false},
      {"daily files without a umask", 0, nullptr, false},
      {"daily files under a umask that takes the owner's bits", 0277, nullptr, false},
      {"daily files in a folder of 0750", 022, "0750", false},
      {"a named file in new folders", 0, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each case, so folders made by one case don't count as existing ones in the
    // next.
    testkit::TempDir home("virelant-logging-modes");
    const auto library = home / "Library";
    const auto folder = library / "Logs/Virelant";
    if (c.existing_folder_mode != nullptr) {
      std::filesystem::create_directories(folder);
      // The mode given to create_directories' folders depends on the umask of the test run, while
      // chmod ignores it. The text is read in base 8, so the same string serves as input here and
      // as the expected value below.
      ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(std::stoi(c.existing_folder_mode, nullptr, 8))),
                0);
    }
    SetupOptions o = read_setup_options(logging_env({{"HOME", home.path().string()}}));
    if (c.named_file) o.log_file = library / "Logs/Virelant/agent.log";
    o.clock = [this] { return day_; };
    // The umask belongs to the whole process, so it is changed for build_sink alone and put back
    // before an assertion can leave the test.
    const mode_t previous = ::umask(c.umask);
    auto built = build_sink(o);
    ::umask(previous);
    ASSERT_TRUE(built);
    emit(*built->sink, "a line");
    built.value().sink.reset();

    const auto file = c.named_file ? *o.log_file : day_file(folder);
    EXPECT_NE(read_file(file).find("a line"), std::string::npos);
    EXPECT_EQ(mode(file), "0600");
    if (c.existing_folder_mode != nullptr) {
      EXPECT_EQ(mode(folder), c.existing_folder_mode) << "an existing folder keeps its mode";
    } else {
      // Set-up had to make three levels here, and each is checked: a private last folder below an
      // open parent would otherwise pass.
      for (const auto& made : {library, library / "Logs", folder}) EXPECT_EQ(mode(made), "0700") << made;
    }
  }
}

TEST_F(LoggingSetup, DailyFileRotatesAtFirstLineAfterUtcMidnight) {
  // Atomic, because the clock handed to the sink reads it through a reference while the test
  // changes it.
  std::atomic<system_clock::time_point> now{sys_days{year{2024} / 12 / 31} + hours{23} + minutes{59}};
  auto clock = [&] { return now.load(); };
  auto sink = open_daily_files(dir_, kMaxDailyFiles, clock);
  ASSERT_TRUE(sink);
  // Sits directly on the daily sink without a queue. Both share one clock, so the stamp on a line
  // and the file it goes to agree about the day.
  auto writer = std::make_shared<FormattingSink>(Filter::from_setting(std::nullopt), false, *sink, clock);

  emit(*writer, "before midnight");
  // The next day's file mustn't exist ahead of time.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "agent.log.2025-01-01"));
  // One second past midnight UTC. Moving the clock writes nothing by itself; the line emitted next
  // is what lands in the new file.
  now = sys_days{year{2025} / 1 / 1} + seconds{1};
  emit(*writer, "after midnight");

  const auto old_day = read_file(dir_ / "agent.log.2024-12-31");
  const auto new_day = read_file(dir_ / "agent.log.2025-01-01");
  EXPECT_NE(old_day.find("before midnight"), std::string::npos) << old_day;
  EXPECT_EQ(old_day.find("after midnight"), std::string::npos);
  EXPECT_NE(new_day.find("2025-01-01T00:00:01.000000Z  INFO virelant_server: after midnight"),
            std::string::npos)
      << new_day;
}

// Follows one file through its whole life: partly filled by an earlier run, full, told about twice
// by a flush and once more at the change of day. The central rule is that each line is either
// written or counted, and none is counted twice.
TEST_F(LoggingSetup, AFullDailyFileTakesNoMoreLinesButTellsHowManyItLeftOut) {
  std::atomic<system_clock::time_point> now{day_};
  auto clock = [&] { return now.load(); };
  // What an earlier run wrote today counts too.
  const std::string earlier(100, 'e');
  // 100 letters and a newline use 101 of the 400 bytes before this run begins.
  std::ofstream(dir_ / "agent.log.2024-05-17") << earlier << '\n';
  constexpr std::uint64_t kBudget = 400;
  // The reserve is 0, so lines of Origin::Own have no extra room past the budget.
  auto daily = open_daily_files(dir_, kMaxDailyFiles, clock, kBudget, 0);
  ASSERT_TRUE(daily);
  auto queued = NonBlockingWriter::start(*daily);
  ASSERT_TRUE(queued);
  FormattingSink sink(Filter::from_setting(std::nullopt), false, *queued, clock);
  const auto count = [](const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // The number after "suppressed=" on every line that has one.
  const auto told = [](const std::string& text) {
    std::uint64_t n = 0;
    // Skips the 11 characters of "suppressed="; stoull then stops at the first character that
    // isn't a digit. Adding up the numbers works because each count covers just the lines left out
    // since the one before.
    for (auto at = text.find("suppressed="); at != std::string::npos; at = text.find("suppressed=", at + 1))
      n += std::stoull(text.substr(at + 11));
    return n;
  };

  // A line as written takes 60 bytes, so at most four fit after the earlier 101 bytes: 341 in all,
  // while a fifth would make 401.
  for (int i = 0; i < 20; ++i)
    sink.write(logging::Level::Info, "virelant_server", "line", " k=v", logging::Origin::Own);
  sink.flush(5000);  // as the agent's exit does: the count so far is told
  for (int i = 0; i < 5; ++i)
    sink.write(logging::Level::Info, "virelant_server", "line", " k=v", logging::Origin::Own);
  sink.flush(5000);
  // Written at once, so that the day changes after this line.
  FormattingSink direct(Filter::from_setting(std::nullopt), false, *daily, clock);
  // The queue was flushed just above, so this line can't overtake one still waiting there.
  direct.write(logging::Level::Info, "virelant_server", "line", " k=v", logging::Origin::Own);
  now = day_ + hours{12};  // the next day: the old file tells its last count
  direct.write(logging::Level::Info, "virelant_server", "next day", " k=v", logging::Origin::Own);
  direct.flush(5000);

  const auto full = read_file(dir_ / "agent.log.2024-05-17");
  const auto written = count(full, "INFO virelant_server: line k=v\n");
  // Asks for three rather than the exact number, so the test doesn't depend on how the last bytes
  // of the budget are used.
  EXPECT_GE(written, 3u) << full;
  // The notice that the file is full comes once, not again for each line refused.
  EXPECT_EQ(count(full,
                  "WARN virelant_server: Daily log file full: lines are left out until the next day "
                  "budget_bytes=400\n"),
            1u)
      << full;
  // Three counts: one for each of the two flushes that had something to tell, and one when the day
  // changes.
  EXPECT_EQ(count(full, "WARN virelant_server: Daily log file full: lines left out suppressed="), 3u) << full;
  // 20 + 5 + 1 lines were sent on the first day. If four were written, the counts are 16, 5 and 1,
  // and 4 + 22 gives 26.
  EXPECT_EQ(written + told(full), 26u) << full;
  // The budget, and the file's own few lines past it.
  EXPECT_LE(full.size(), kBudget + 4 * 120) << full;
  // The earlier run's text is still at the start, so the file was appended to.
  EXPECT_TRUE(full.starts_with(earlier + "\n")) << full;

  const auto next = read_file(dir_ / "agent.log.2024-05-18");
  EXPECT_NE(next.find("INFO virelant_server: next day k=v\n"), std::string::npos) << next;
  EXPECT_EQ(next.find("Daily log file full"), std::string::npos) << next;
  sink.flush(5000);
  // A flush with nothing left out must leave the file as it was.
  EXPECT_EQ(read_file(dir_ / "agent.log.2024-05-18"), next) << "nothing left out, nothing to tell";
}

// Shows the two limits of a daily file. Past the budget, Peer lines below Error are left out,
// while Own lines and errors go on into the reserve; once that is spent too, the rest are left out
// as well.
TEST_F(LoggingSetup, PastTheBudgetTheAgentsOwnLinesAndErrorsKeepBeingWritten) {
  std::atomic<system_clock::time_point> now{day_};
  auto clock = [&] { return now.load(); };
  // Earlier runs spent today's budget already.
  std::ofstream(dir_ / "agent.log.2024-05-17") << std::string(399, 'e') << '\n';
  constexpr std::uint64_t kBudget = 400;
  constexpr std::uint64_t kReserve = 600;
  auto daily = open_daily_files(dir_, kMaxDailyFiles, clock, kBudget, kReserve);
  ASSERT_TRUE(daily);
  auto queued = NonBlockingWriter::start(*daily);
  ASSERT_TRUE(queued);
  FormattingSink sink(Filter::from_setting(std::nullopt), false, *queued, clock);
  using logging::Level;
  using logging::Origin;
  // With the budget already used up to the last byte, none of these Peer warnings may get in.
  for (int i = 0; i < 30; ++i) sink.write(Level::Warn, "virelant_server", "refused", " peer=1", Origin::Peer);
  sink.write(Level::Info, "virelant_server", "Pairing succeeded", " session=s", Origin::Own);
  // A Peer line like the refused ones, but at Error: here the level outweighs the origin.
  sink.write(Level::Error, "virelant_server", "HTTP handler failed", " error=x", Origin::Peer);
  sink.write(Level::Info, "virelant_server", "Viewer connected", " session=s", Origin::Own);
  // Each of these takes 64 bytes, so thirty need 1920, far more than the 600 of the reserve. The
  // reserve is therefore sure to run out.
  for (int i = 0; i < 30; ++i) sink.write(Level::Info, "virelant_server", "own line", " n=1", Origin::Own);
  sink.flush(5000);

  const auto full = read_file(dir_ / "agent.log.2024-05-17");
  const auto has = [&](std::string_view needle) { return full.find(needle) != std::string::npos; };
  EXPECT_FALSE(has("refused")) << full;
  EXPECT_TRUE(
      has("Daily log file full: lines that clients cause are left out until the next day budget_bytes=400"))
      << full;
  EXPECT_TRUE(has("INFO virelant_server: Pairing succeeded session=s")) << full;
  EXPECT_TRUE(has("ERROR virelant_server: HTTP handler failed error=x")) << full;
  // Written after the Peer error, so an error doesn't close the file to the agent's own lines.
  EXPECT_TRUE(has("INFO virelant_server: Viewer connected session=s")) << full;
  // The reserve has its end too, and every line left out is counted.
  EXPECT_TRUE(has("Daily log file full: lines are left out until the next day budget_bytes=1000")) << full;
  // The figure in the second notice is budget and reserve together, 400 + 600.
  EXPECT_TRUE(has("Daily log file full: lines left out suppressed=")) << full;
  // Past both limits there is an allowance for three short lines: the two notices and the count.
  EXPECT_LE(full.size(), kBudget + kReserve + 3 * 140) << full;
}

// Unlike a named file, which falls back to stdout, a daily folder that can't be created fails the
// build.
TEST_F(LoggingSetup, UncreatableDailyFolderIsAnError) {
  std::ofstream(dir_ / "plain") << "x";
  SetupOptions o;
  o.log_folder = dir_ / "plain" / "logs";
  const auto built = build_sink(o);
  ASSERT_FALSE(built);
  EXPECT_FALSE(built.error().empty());
}

TEST(LoggingSetupDeath, UncreatableDailyFolderEndsStartUp) {
  // In this style the child process runs the test binary anew instead of carrying on from a fork,
  // which suits a program that may already have threads. The environment changes below stay in the
  // child.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // VIRELANT_LOG_FILE is removed first because a named file would win over the folder, and set-up
  // wouldn't fail.
  EXPECT_EXIT(
      {
        ::unsetenv("VIRELANT_LOG_FILE");
        ::setenv("VIRELANT_LOG_DIR", "/dev/null/virelant-logs", 1);  // below a non-folder
        setup();
      },
      testing::ExitedWithCode(1), "^Failed to initialize background logging: .+");
}

// Colour depends on the setting alone, not on whether the destination is a terminal: a file gets
// escape codes unless NO_COLOR has a value.
TEST_F(LoggingSetup, NoColorDecidesEscapeCodesInFiles) {
  const struct {
    std::optional<std::string> no_color;
    bool escapes;
  } cases[] = {{"1", false}, {"", true}, {std::nullopt, true}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes its own file, f0 to f2. Files are appended to, so a shared one would carry
    // escape codes from one case into the next.
    Env env{{"VIRELANT_LOG_FILE", (dir_ / ("f" + std::to_string(n++))).string()}};
    if (c.no_color) env["NO_COLOR"] = *c.no_color;
    const auto o = read_setup_options(logging_env(env));
    auto built = build_sink(o);
    ASSERT_TRUE(built);
    emit(*built->sink, "coloured?");
    const auto text = read_file(*o.log_file);
    // Makes sure the line arrived; an empty file would otherwise pass the case that expects no
    // escape codes.
    ASSERT_NE(text.find("coloured?"), std::string::npos);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.escapes) << c.no_color.value_or("(unset)");
  }
}

// Set-up adds directives of its own to the user's filter, and these win for the input targets in
// both directions.
TEST_F(LoggingSetup, FilterAddsInputDirectives) {
  SetupOptions o;
  o.filter = "trace";
  auto built = build_sink(o);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->sink->enabled(logging::Level::Trace, "virelant_server"));
  // Stays off although the user asked for trace everywhere.
  EXPECT_FALSE(built->sink->enabled(logging::Level::Debug, "virelant_input_synthesis::keys"));

  o.filter = "error";
  o.input_diagnostics = true;
  built = build_sink(o);
  ASSERT_TRUE(built);
  // Diagnostics open this target at Info although the user's filter is "error"; the next line
  // shows that other targets still follow the user.
  EXPECT_TRUE(built->sink->enabled(logging::Level::Info, "virelant_input_debug"));
  EXPECT_FALSE(built->sink->enabled(logging::Level::Info, "virelant_server"));
}

// With diagnostics on, stdout goes through the queue as well, whereas the plain fallback writes to
// it directly. The warning is for a destination that was asked for and couldn't be used, so the
// case that names no file has none.
TEST_F(LoggingSetup, DiagnosticsUseTheQueueAndWarnOnFallback) {
  std::ofstream(dir_ / "plain") << "x";
  const struct {
    std::optional<std::filesystem::path> file;
    Destination destination;
    bool warned;
  } cases[] = {
      {dir_ / "diag.log", Destination::File, false},
      {dir_ / "plain" / "diag.log", Destination::Stdout, true},
      {std::nullopt, Destination::Stdout, false},
  };
  for (const auto& c : cases) {
    SetupOptions o;
    o.input_diagnostics = true;
    o.log_file = c.file;
    testing::internal::CaptureStdout();
    auto built = build_sink(o);
    ASSERT_TRUE(built);
    emit(*built->sink, "diag line");
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(built->result.destination, c.destination);
    EXPECT_TRUE(built->result.non_blocking);
    EXPECT_TRUE(built->result.input_diagnostics);
    // Output must appear on stdout exactly when stdout is the destination, so a line sent to both
    // places fails too.
    EXPECT_EQ(out.find("diag line") != std::string::npos, c.destination == Destination::Stdout);
    EXPECT_EQ(
        built->result.warnings,
        c.warned
            ? std::vector<std::string>{"Input diagnostic log destination unavailable; using bounded, lossy "
                                       "nonblocking stdout"}
            : std::vector<std::string>{});
  }
}

// Holds the writer thread inside the first write until released.
class GateSink final : public spdlog::sinks::sink {
 public:
  // Records the line before it waits, so lines() also shows one that is still held. The wait
  // releases the mutex, which lets the test call the other methods meanwhile. The payload is
  // copied because the message only refers to the caller's buffer. Once open_ is set, later lines
  // pass straight through.
  void log(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(mu_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Waits on a flag rather than a signal, so it returns at once if the writer got there first.
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // entered_ is cleared as well; if it kept its value from an earlier write, the next
  // wait_entered() would return before the writer is blocked again. Nobody waits for a flag to
  // become false, so there is no notification.
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    entered_ = false;
  }
  // Returns a copy, as the writer thread may add lines once the lock is released.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  // Serves both flags, which is why each change uses notify_all and each wait has its own
  // predicate.
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(NonBlockingWriter, DropsNewLinesWhenFull) {
  auto gate = std::make_shared<GateSink>();
  // Room for three waiting lines; the one the writer is holding doesn't count.
  auto writer = NonBlockingWriter::start(gate, 3);
  ASSERT_TRUE(writer);
  auto& w = **writer;

  ASSERT_TRUE(w.try_push("1"));
  // Without this wait "1" might still take up a slot, and "4" would then be refused on some runs.
  gate->wait_entered();  // "1" is out of the queue, the writer is blocked
  EXPECT_TRUE(w.try_push("2"));
  EXPECT_TRUE(w.try_push("3"));
  EXPECT_TRUE(w.try_push("4"));
  EXPECT_FALSE(w.try_push("5"));
  EXPECT_FALSE(w.try_push("6"));
  // Only "5" and "6" were refused. A full queue turns away the new line and keeps the older ones.
  EXPECT_EQ(w.dropped(), 2u);

  gate->open();
  EXPECT_TRUE(w.drain(seconds(10)));
  // The count follows the lines queued before the drops.
  auto lines = gate->lines();
  // The four accepted lines and one report of the drops.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(lines[4].ends_with(" WARN virelant_server: Log queue full: lines left out suppressed=2\n"))
      << lines[4];
  EXPECT_TRUE(w.try_push("7"));  // room again
  EXPECT_TRUE(w.drain(seconds(10)));
  // The last line is "7" and not another report, so drops already told aren't told again.
  EXPECT_EQ(gate->lines().back(), "7");

  // Drops after the last batch are told by drain().
  gate->close();
  ASSERT_TRUE(w.try_push("8"));
  gate->wait_entered();
  // Three of the four fill the queue and one is dropped. The report then says 1 and not 3, so it
  // counts from the previous report.
  for (int i = 0; i < 4; ++i) w.try_push("more");
  gate->open();
  EXPECT_TRUE(w.drain(seconds(10)));
  EXPECT_TRUE(gate->lines().back().ends_with("Log queue full: lines left out suppressed=1\n"))
      << gate->lines().back();
}

TEST(NonBlockingWriter, DrainTimesOutWhileTheWriterIsStuck) {
  auto gate = std::make_shared<GateSink>();
  auto writer = NonBlockingWriter::start(gate, 8);
  ASSERT_TRUE(writer);
  (*writer)->try_push("stuck");
  gate->wait_entered();
  // The queue is empty but the line is still inside the sink, so drain() waits for the write to
  // finish and not just for the queue to empty.
  EXPECT_FALSE((*writer)->drain(milliseconds(20)));
  gate->open();
  // A drain that timed out neither loses the line nor stops the writer; a later one can still
  // succeed.
  EXPECT_TRUE((*writer)->drain(seconds(10)));
}

}  // namespace
}  // namespace virelant::agent_log
