/*
 * Drives the legacy screen capture back end with scripted captures on a fake clock, then runs the
 * capture function against real child processes made from small shell scripts. In the first part a
 * harness feeds results to the capture thread and collects what reaches the frame slot, so tick
 * times, counters and error texts can be compared exactly. The second part checks how the tool's
 * output, exit status and stderr become bytes or an error, and that the tool ends with its caller.
 * The last part builds look-alike leftover folders and checks which of them the cleanup removes.
 */
#include "server/media/legacy_backend.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/x11/test_xvfb.hpp"
#include "server/media/jpeg_encoding.hpp"
#include "shared/log/log.hpp"
#include "tests/support/process_status.hpp"

namespace virelant::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time moves only when the capture thread sleeps or a capture "runs".
class FakeClock final : public LegacyCaptureClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return t_;
  }
  std::uint64_t wall_ms() override { return 1'700'000'000'000ull; }
  // Jumps straight to the deadline instead of blocking. wake() runs before mutex_ is taken, so a
  // predicate that reads this clock cannot deadlock, and a true result leaves the time unchanged.
  void sleep_until(Clock::time_point deadline, std::function<bool()> wake) override {
    if (wake()) return;
    std::lock_guard lock(mutex_);
    // A deadline that has already passed must not turn the clock back, hence the maximum.
    t_ = std::max(t_, deadline);
  }
  // Nothing ever blocks in sleep_until, so there is no sleeper to wake.
  void interrupt() override {}
  void advance(Clock::duration d) {
    std::lock_guard lock(mutex_);
    t_ += d;
  }
  Clock::duration elapsed() {
    std::lock_guard lock(mutex_);
    return t_ - Clock::time_point{};
  }

 private:
  std::mutex mutex_;
  Clock::time_point t_{};
};

// A JPEG of `size` bytes whose header says w x h.
std::vector<std::uint8_t> jpeg_bytes(std::size_t size, std::uint16_t w = 640, std::uint16_t h = 480) {
  // Height comes before width, each with its high byte first: a width of 1280 is stored as 0x05
  // 0x00.
  std::vector<std::uint8_t> b = {0xFF,
                                 0xD8,
                                 0xFF,
                                 0xC0,
                                 0x00,
                                 0x11,
                                 0x08,
                                 static_cast<std::uint8_t>(h >> 8),
                                 static_cast<std::uint8_t>(h),
                                 static_cast<std::uint8_t>(w >> 8),
                                 static_cast<std::uint8_t>(w)};
  // The list above holds 11 bytes, so the result has at least 21 whatever size was asked for; the
  // rest is zero padding.
  b.resize(std::max<std::size_t>(size, b.size() + 10), 0);
  return b;
}

using CaptureResult = std::expected<std::vector<std::uint8_t>, std::string>;

// Runs the capture thread over scripted captures; returns once `count`
// captures ran and the thread asked for one more, then stops the back end.
struct Harness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CaptureBackendStats> stats = std::make_shared<CaptureBackendStats>();
  // The slot shares the stats object that the tests read. Initialisers run in declaration order,
  // so stats has to stay above slot.
  std::shared_ptr<LatestFrameSlot> slot = std::make_shared<LatestFrameSlot>(stats);
  std::shared_ptr<SharedCaptureStatus> status = std::make_shared<SharedCaptureStatus>("jpeg");
  std::vector<Clock::duration> starts;
  std::vector<std::shared_ptr<const CapturedFrame>> frames;

  void run(std::uint32_t fps, std::size_t count,
           std::function<CaptureResult(std::size_t, FakeClock&)> script) {
    std::mutex m;
    std::condition_variable cv;
    // The call after the last scripted one: the thread has dealt with the
    // outcome of that one.
    bool past_script = false;
    LegacyCaptureOptions options;
    options.clock = clock;
    // Runs on the capture thread with m held, also while the script runs, so starts and
    // past_script are guarded; m is released only inside wait_for.
    options.capture = [&](const std::function<bool()>& cancelled) -> CaptureResult {
      std::unique_lock lock(m);
      if (starts.size() >= count) {
        past_script = true;
        cv.notify_all();
        while (!cancelled()) cv.wait_for(lock, 1ms);
        // Returned only after cancellation. The tests expect exact failure counts, 0 after a
        // single good frame for example, so this result must not be counted as a failed capture.
        return std::unexpected(std::string("stopped"));
      }
      // Taken before the script can advance the clock, so it is the time at which the capture
      // began.
      starts.push_back(clock->elapsed());
      return script(starts.size() - 1, *clock);
    };
    LegacyScreenCaptureBackend backend(fps, status, options);
    // This thread fills frames without a lock, so frames may be read only after the join below.
    std::thread taker([&] {
      // Collect frames as they arrive so merges do not hide them.
      while (!slot->is_closed()) {
        if (auto f = slot->try_take()) frames.push_back(*f);
        std::this_thread::sleep_for(100us);
      }
      // Picks up a frame published between the last poll and the closing of the slot.
      if (auto f = slot->try_take()) frames.push_back(*f);
    });
    ASSERT_TRUE(backend.start(slot));
    {
      std::unique_lock lock(m);
      // These 10 s are real time, a limit against hanging; the fake clock has no part in it.
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return past_script; }));
    }
    // The order matters: stopping first means that no frame arrives after the slot closes, closing
    // ends the taker's loop, and the join makes frames readable by the test.
    ASSERT_TRUE(backend.stop());
    slot->close();
    taker.join();
  }
};

TEST(LegacyCapture, SkipsMissedTicksInsteadOfRunningBackToBack) {
  Harness h;
  h.run(10, 4, [](std::size_t i, FakeClock& clock) -> CaptureResult {
    if (i == 0) clock.advance(350ms);
    return jpeg_bytes(2000);
  });
  // At 10 fps a tick falls every 100 ms. The first capture lasts until 350 ms, so the ticks at
  // 100, 200 and 300 ms are dropped and the next start is on the grid at 400 ms, not at 350 ms.
  EXPECT_EQ(h.starts, (std::vector<Clock::duration>{0ms, 400ms, 500ms, 600ms}));
  EXPECT_FALSE(h.status->get().running);
}

TEST(LegacyCapture, OutcomesOfOneCapture) {
  struct Case {
    const char* name;
    CaptureResult result;
    std::optional<std::string> error;
    bool frame;
  };
  // The sizes sit on both sides of the limit: 1000 bytes still count as incomplete, 1001 are
  // enough. The 1001 bytes of 0xFF pass the size check and so reach the dimension check.
  const std::vector<Case> cases = {
      {"tool failed", std::unexpected(std::string("no permission")), "no permission", false},
      {"900 bytes", jpeg_bytes(900), "screencapture returned an incomplete JPEG", false},
      {"1000 bytes", jpeg_bytes(1000), "screencapture returned an incomplete JPEG", false},
      {"no frame header", std::vector<std::uint8_t>(1001, 0xFF),
       "screencapture returned JPEG without valid dimensions", false},
      {"1001 bytes", jpeg_bytes(1001, 1280, 720), std::nullopt, true},
  };
  for (const auto& c : cases) {
    Harness h;
    // Starting with an old error shows that a good frame clears it and a failure replaces it; with
    // an empty start, a missing reset would go unnoticed.
    h.status->update([](CaptureBackendStatus& s) { s.last_error = "earlier"; });
    h.run(10, 1, [&](std::size_t, FakeClock& clock) {
      // This advance is the capture_duration of 30 ms expected below.
      clock.advance(30ms);
      return c.result;
    });
    EXPECT_EQ(h.status->get().last_error, c.error) << c.name;
    EXPECT_EQ(h.stats->callback_failures.load(), c.frame ? 0u : 1u) << c.name;
    EXPECT_EQ(h.stats->frames_delivered.load(), c.frame ? 1u : 0u) << c.name;
    ASSERT_EQ(h.frames.size(), c.frame ? 1u : 0u) << c.name;
    if (c.frame) {
      const CapturedFrame& f = *h.frames[0];
      EXPECT_EQ(f.width, 1280u);
      EXPECT_EQ(f.height, 720u);
      // A legacy frame carries no damage information, so an empty list must not be read as
      // "nothing changed".
      EXPECT_FALSE(f.damage_valid);
      EXPECT_TRUE(f.damage.empty());
      ASSERT_TRUE(f.jpeg());
      EXPECT_EQ(f.jpeg()->bytes.size(), 1001u);
      EXPECT_EQ(f.capture_duration, 30ms);
      EXPECT_EQ(f.wall_ms, 1'700'000'000'000ull);
      EXPECT_EQ(h.stats->callback_samples.load(), 1u);
      // The 30 ms spent capturing must not appear in the callback total, although the frame counts
      // as one callback sample.
      EXPECT_EQ(h.stats->callback_micros_total.load(), 0u);
    }
  }
}

TEST(LegacyCapture, FailureWarningsAtMostEveryFiveSeconds) {
  logging::ScopedLogCapture logs;
  Harness h;
  // The script never advances the clock, so only the waits between ticks do: the 60 failures start
  // at 0.0, 0.1 and so on up to 5.9 s. The 51st, at 5.0 s, is the first that may warn again.
  h.run(10, 60,
        [](std::size_t, FakeClock&) -> CaptureResult { return std::unexpected(std::string("boom")); });
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.message == "legacy screen capture failed: boom") {
      ++warnings;
      EXPECT_EQ(line.level, logging::Level::Warn);
    }
  }
  EXPECT_EQ(warnings, 2u) << "at 0 s and 5 s of 6 s of failures";
  EXPECT_EQ(h.stats->callback_failures.load(), 60u);
}

TEST(LegacyCapture, BackEndOperations) {
  auto status = std::make_shared<SharedCaptureStatus>("jpeg");
  // Set by hand so that the check after stop() proves that stopping clears the flag even when no
  // thread was started.
  status->update([](CaptureBackendStatus& s) { s.running = true; });
  LegacyScreenCaptureBackend backend(10, status);
  EXPECT_EQ(backend.name(), "legacy");
  EXPECT_TRUE(backend.stop()) << "stop without start";
  EXPECT_FALSE(backend.status().running);
  // An empty exclusion list asks for nothing and is accepted; a list with a window in it is
  // refused.
  EXPECT_TRUE(backend.set_privacy_excluded_window_ids({}));
  EXPECT_EQ(backend.set_privacy_excluded_window_ids({4}).error(),
            "Privacy Screen requires the ScreenCaptureKit backend");
  EXPECT_FALSE(backend.capture_display_id());
  EXPECT_EQ(backend.status().pixel_format, "jpeg");

  LegacyCaptureOptions throwing;
  throwing.clock = std::make_shared<FakeClock>();
  auto called = std::make_shared<std::atomic<bool>>(false);
  throwing.capture = [called](const std::function<bool()>&) -> CaptureResult {
    // Stored before the throw, so once the test sees the flag the capture has really been entered.
    called->store(true);
    throw std::runtime_error("bug");
  };
  LegacyScreenCaptureBackend broken(10, status, throwing);
  ASSERT_TRUE(broken.start(std::make_shared<LatestFrameSlot>(std::make_shared<CaptureBackendStats>())));
  // A second start on a started back end reports success instead of an error.
  EXPECT_TRUE(broken.start(std::make_shared<LatestFrameSlot>(std::make_shared<CaptureBackendStats>())));
  // Uses the real steady clock, because the fake one moves only when told to and could never time
  // out.
  const auto deadline = Clock::now() + 10s;
  while (!called->load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The exception must not end the process; it is held back and comes out as the error of stop().
  EXPECT_EQ(broken.stop().error(), "legacy capture thread panicked during shutdown");
}

// A fresh private folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (capture_folder_base() / "virelant-legacy-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real path afterwards.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A stand-in screenshot program written as a shell script.
class FakeTool {
 public:
  // path_ is built from folder_, which therefore has to be declared first.
  explicit FakeTool(const std::string& body) : path_(folder_.path() / "screencapture") {
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before a test runs it.
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    chmod(path_.c_str(), 0700);
  }
  std::string program() const { return path_.string(); }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::filesystem::path path_;
};

TEST(CaptureActiveDesktopJpeg, TheToolWritesToAFileWithoutAName) {
  // "$4" is /dev/fd/N, and N is an anonymous in-memory file.
  const FakeTool writes(R"sh([ "$1 $2 $3" = "-x -t jpg" ] || exit 3
case "$4" in /dev/fd/*) ;; *) exit 4 ;; esac
case "$(readlink "$4")" in /memfd:*) ;; *) exit 5 ;; esac
printf 'JPEGDATA' > "$4")sh");
  const auto bytes = capture_active_desktop_jpeg(writes.program());
  ASSERT_TRUE(bytes) << bytes.error();
  // The function hands over the tool's bytes without looking at them: this text is no JPEG and
  // still succeeds. Size and dimensions are judged later, by the capture thread.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "JPEGDATA");
  for (const auto& entry : std::filesystem::directory_iterator(writes.folder()))
    EXPECT_EQ(entry.path().filename(), "screencapture") << "nothing else is written";

  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Stderr text, trimmed at both ends, becomes the error, and a fixed message stands in when there
  // is none. Octal 377 is the byte 0xFF, which is not valid UTF-8 and turns into U+FFFD, the bytes
  // EF BF BD. The exit status decides over the output, so a partial image is dropped.
  const std::vector<Case> cases = {
      {"stderr is the error", "printf '  could not create image from display \\n' >&2; exit 1",
       "could not create image from display"},
      {"silent failure", "exit 2", "screencapture exited unsuccessfully"},
      {"invalid utf-8 is replaced", "printf 'bad \\377 byte' >&2; exit 1", "bad \xEF\xBF\xBD byte"},
      {"writes, then fails", "printf 'PARTIAL' > \"$4\"; exit 1", "screencapture exited unsuccessfully"},
  };
  for (const auto& c : cases) {
    const FakeTool tool(c.body);
    const auto got = capture_active_desktop_jpeg(tool.program());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  const FakeTool silent("exit 0");
  const auto nothing = capture_active_desktop_jpeg(silent.program());
  ASSERT_TRUE(nothing) << "an empty image, which the capture thread counts as incomplete";
  EXPECT_TRUE(nothing->empty());
  // A missing absolute path and a bare name that is not found must give the same launch error.
  const auto missing = capture_active_desktop_jpeg("/nonexistent/screencapture");
  EXPECT_EQ(missing.error(), "launch screencapture: No such file or directory");
  const auto not_in_path = capture_active_desktop_jpeg("virelant-no-such-screencapture");
  EXPECT_EQ(not_in_path.error(), "launch screencapture: No such file or directory");
}

// Called from a pool thread, as the capture is, the tool does not run at the
// pool's lowered priority.
TEST(CaptureActiveDesktopJpeg, TheToolRunsAtTheProgramsPriority) {
  // $$ is the pid of the script's shell, so the line describes the tool itself and not the cat
  // that copies it.
  const FakeTool reports(R"sh(cat /proc/$$/stat > "$4")sh");
  const auto bytes = testkit::on_pool_thread([&] { return capture_active_desktop_jpeg(reports.program()); });
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string stat(bytes->begin(), bytes->end());
  EXPECT_EQ(testkit::scheduling_in_stat(stat), testkit::program_scheduling()) << stat;
}

// A zombie counts as ended, since a killed process may wait some time to be reaped. The program
// name in the stat line may itself contain parentheses, so the last ')' is searched: in "12
// (sleep) Z 1" the state letter stands two characters after it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

TEST(CaptureActiveDesktopJpeg, TheToolDiesWithItsCaller) {
  TempFolder folder;
  const auto pid_file = folder.path() / "pid";
  // The pid is written to a second file and renamed into place, so the test never reads half a
  // number. exec keeps the pid, so the recorded one belongs to the sleep.
  const FakeTool sleeper("echo $$ > '" + pid_file.string() + ".new'; mv '" + pid_file.string() + ".new' '" +
                         pid_file.string() + "'; exec sleep 30");
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    (void)capture_active_desktop_jpeg(sleeper.program());
    // _exit skips destructors; a normal exit path could run the child's copies of the folder
    // objects and delete the parent's files.
    _exit(0);
  }
  pid_t tool = 0;
  // Waits up to 10 s. A missing file leaves tool at 0, which keeps the loop going.
  for (int i = 0; i < 1000 && tool == 0; ++i) {
    std::ifstream(pid_file) >> tool;
    if (tool == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(tool, 0);
  // SIGKILL cannot be handled, so the caller has no chance to stop the tool itself.
  kill(caller, SIGKILL);
  int status = 0;
  waitpid(caller, &status, 0);
  bool ended = false;
  // Gives up after 5 s, far less than the 30 s sleep, so the tool running out by itself cannot
  // pass for success.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = process_ended(tool);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the screenshot program outlived its caller";
  if (!ended) kill(tool, SIGKILL);
}

// A pid that no process has any more: a child that already ended.
pid_t ended_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is reaped, the ended child would remain as a zombie and keep its pid in use.
  waitpid(child, &status, 0);
  return child;
}

TEST(StaleCaptureFolders, OnlyAbandonedFoldersOfOursAreRemoved) {
  // A private base of its own, so that nothing else under /tmp is touched.
  TempFolder base_folder;
  const auto base = base_folder.path();
  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(getpid());
  // Puts a file into each folder, so that removal has to be recursive to work.
  const auto make = [&](const std::string& name) {
    const auto dir = base / name;
    std::filesystem::create_directory(dir);
    chmod(dir.c_str(), 0700);
    std::ofstream(dir / "screen_capture.jpg") << "screen";
    return dir;
  };
  const auto killed = make("virelant-capture-" + dead + "-Ab12Cd");
  // This pid is alive, yet the folder goes because nobody holds its lock; an unlocked folder under
  // another live pid stays.
  const auto own_unlocked = make("virelant-capture-" + self + "-zzzzzz");
  const auto live_other = make("virelant-capture-1-aaaaaa");  // pid 1 runs
  const auto old_name = make("virelant-capture-Ab12Cd");      // no pid: not provably abandoned
  // The suffix has three characters instead of six, so the name does not match the pattern.
  const auto bad_name = make("virelant-capture-" + dead + "-abc");
  const auto foreign = make("virelant-capture-" + dead + "-foreig");
  // Only root can give a folder away. For a normal user chown fails and the folder stays the
  // user's own.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534) == 0, geteuid() == 0);
  const auto target = make("elsewhere");
  const auto link = base / ("virelant-capture-" + dead + "-linkkk");
  std::filesystem::create_directory_symlink(target, link);
  // Locked by a capture that still runs.
  const auto in_use = make("virelant-capture-" + dead + "-inuse1");
  // A flock lock belongs to this one open of the folder, so a separate open is refused the lock
  // even within the same process.
  const int lock = open(in_use.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

  // Root removes killed and own_unlocked. For other users the chown failed, so foreign is an
  // ordinary leftover and makes three.
  const std::size_t expected_removed = geteuid() == 0 ? 2 : 3;
  EXPECT_EQ(remove_stale_capture_folders(base), expected_removed);
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_FALSE(std::filesystem::exists(own_unlocked));
  for (const auto& kept : {live_other, old_name, bad_name, target, in_use})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  if (geteuid() == 0) {
    EXPECT_TRUE(std::filesystem::exists(foreign));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(target / "screen_capture.jpg")) << "a link is never followed";
  close(lock);
}

TEST(CaptureActiveDesktopJpeg, OurScreenshotProgramGrabsTheDisplay) {
  VIRELANT_REQUIRE_XVFB();
  const auto bytes = capture_active_desktop_jpeg(VIRELANT_SCREENCAPTURE_BIN);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_GT(bytes->size(), kIncompleteJpegBytes);
  EXPECT_EQ(jpeg_dimensions(*bytes), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
}

}  // namespace
}  // namespace virelant::media
