/*
 * Runs the atomic file routines against a real folder: replacing, creating only when absent,
 * capped reading, and the debug check for serving threads. Every fixture test gets a fresh folder
 * of its own, which is removed afterwards. Failures are provoked with real file-system states, a
 * file-size limit in a forked child and competing threads. Several tests also list the folder at
 * the end, because a temporary left behind is as much a failure as wrong content.
 */
#include "shared/store/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "shared/base/serving_thread.hpp"
#include "shared/base/serving_thread_testing.hpp"

namespace virelant::store {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable string and dir_ is
  // taken from it only after the call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "virelant-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The owner's bits come back first, so a folder whose mode a test has reduced can still be
    // emptied. The error-code overloads keep the clean-up from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // The stream is a temporary and closes at the end of the statement, so the bytes are in the file
  // before the caller's next line.
  static void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // value() throws when the read failed, so an unreadable file cannot pass for an empty one.
  static std::string get(const fs::path& p) { return read_file(p).value(); }

  // Every name in the folder except the ones given.
  std::vector<std::string> leftovers(std::initializer_list<std::string> expected) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicWriteTest, ReplaceCreatesAndOverwritesWithPrivateMode) {
  const fs::path file = dir_ / "record.json";
  ASSERT_TRUE(atomic_replace(file, "first"));
  EXPECT_EQ(get(file), "first");
  // Empty content is a valid record: the file must end up with length zero, neither keeping
  // "first" nor disappearing.
  ASSERT_TRUE(atomic_replace(file, ""));
  EXPECT_EQ(get(file), "");
  ASSERT_TRUE(atomic_replace(file, "third"));
  EXPECT_EQ(get(file), "third");

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The default mode has no bits for group or others, so a usual umask takes nothing away: 0600 &
  // ~022 is still 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers({"record.json"}).empty());
}

TEST_F(AtomicWriteTest, TemporaryNamesFollowTheStem) {
  const std::string pid = std::to_string(::getpid());
  const std::string tmp = temp_sibling(dir_ / "target-identity.json").filename().string();
  const std::string prefix = "target-identity.tmp-" + pid + "-";
  ASSERT_EQ(tmp.rfind(prefix, 0), 0u) << tmp;
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(tmp.size(), prefix.size() + 36);
  // The version is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
  // put it at offset 14.
  EXPECT_EQ(tmp[prefix.size() + 14], '7');  // a version 7 UUID

  // The new extension may contain a dot itself; only the last extension of the old name is
  // replaced, so "b.c.json" below keeps its ".c".
  EXPECT_EQ(with_extension("a/target-identity.json", "identity.lock"),
            fs::path("a/target-identity.identity.lock"));
  EXPECT_EQ(with_extension("a/b.c.json", "lock"), fs::path("a/b.c.lock"));
  EXPECT_EQ(with_extension("noext", "lock"), fs::path("noext.lock"));
  // A leading dot belongs to the name and starts no extension, so ".hidden" gets one added instead
  // of being replaced.
  EXPECT_EQ(with_extension(".hidden", "lock"), fs::path(".hidden.lock"));
}

TEST_F(AtomicWriteTest, FailuresLeaveTheOldContentAndNoTemporary) {
  const fs::path file = dir_ / "record.json";
  put(file, "old");

  // A given temporary name that already exists: exclusive create refuses it
  // and must not remove the stranger's file.
  put(dir_ / "taken", "stranger");
  AtomicOptions taken;
  taken.temp_name = "taken";
  auto r = atomic_replace(file, "new", taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(get(file), "old");
  EXPECT_EQ(get(dir_ / "taken"), "stranger");
  fs::remove(dir_ / "taken");

  // The rename fails: the target is a folder that is not empty.
  fs::create_directories(dir_ / "busy" / "inside");
  // Unlike the case above, this one fails after the temporary was written, so it covers the
  // removal on a failed rename. The listing at the end of the test would show a leftover.
  EXPECT_FALSE(atomic_replace(dir_ / "busy", "new"));

  // The parent is a file.
  auto under_file = atomic_replace(file / "child.json", "new");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), std::errc::not_a_directory);

  // Names that are no file.
  EXPECT_FALSE(atomic_replace(dir_ / "..", "new"));
  // A trailing slash leaves the path without a file name, so there is nothing to rename onto.
  EXPECT_FALSE(atomic_replace(fs::path(dir_.string() + "/"), "new"));

  EXPECT_EQ(get(file), "old");
  // "busy" is part of the setup and "taken" is already removed, so any other name here would be a
  // temporary from one of the failed calls.
  EXPECT_EQ(leftovers({"record.json", "busy"}), std::vector<std::string>{});
}

TEST_F(AtomicWriteTest, WriteFailingHalfwayLeavesTheOldContent) {
  const fs::path file = dir_ / "record.json";
  put(file, "old content");
  // In a child, so the file-size limit cannot touch the test runner.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write returns EFBIG instead, and the error path under test gets to run.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // 100,000 bytes against a limit of 64: the file can take at most the first 64 before a write
    // fails. The child reports through its exit code and leaves by _exit, which skips the exit
    // handlers and buffered output inherited from the test runner.
    const auto r = atomic_replace(file, std::string(100'000, 'x'));
    ::_exit(!r && r.error() == std::errc::file_too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed with EFBIG";
  EXPECT_EQ(get(file), "old content");
  EXPECT_TRUE(leftovers({"record.json"}).empty());
}

TEST_F(AtomicWriteTest, ReadersNeverSeeATornFile) {
  const fs::path file = dir_ / "record.json";
  // Versions differ in length and content; each one checks itself.
  const auto version = [](int i) {
    // Version 3 is "v3:" and 10000 times 'd' (1000 + 3 * 3000). Lengths run from 1000 to 19000 and
    // start again at every seventh version, so neighbours differ in both size and letter.
    const std::string head = "v" + std::to_string(i) + ":";
    return head +
           std::string(static_cast<std::size_t>(1000 + (i % 7) * 3000), static_cast<char>('a' + i % 26));
  };
  // The number in the head says which version to rebuild for the comparison. A file mixed from two
  // versions fails it, and so does an empty or headless one.
  const auto is_whole = [&](const std::string& text) {
    const auto colon = text.find(':');
    if (text.empty() || text[0] != 'v' || colon == std::string::npos) return false;
    return text == version(std::stoi(text.substr(1, colon - 1)));
  };
  // The first version must be in place before the reader starts, since a missing file would count
  // as torn.
  ASSERT_TRUE(atomic_replace(file, version(0)));

  constexpr int kVersions = 300;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // The second condition guarantees at least one read, even when all the writes finish before
    // the reader gets to run.
    while (!done.load() || reads.load() == 0) {
      auto text = read_file(file);
      if (!text || !is_whole(*text)) ++torn;
      ++reads;
    }
  });
  for (int i = 1; i <= kVersions; ++i) ASSERT_TRUE(atomic_replace(file, version(i)));
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(get(file), version(kVersions));
  EXPECT_TRUE(leftovers({"record.json"}).empty());
}

TEST_F(AtomicWriteTest, CreateIfAbsentNeverOverwrites) {
  const fs::path file = dir_ / "id.json";
  // An expected equals a plain bool only when it holds a value, so an error would not pass for
  // false in the next check.
  EXPECT_EQ(create_if_absent(file, "one"), true);
  EXPECT_EQ(create_if_absent(file, "two"), false);
  EXPECT_EQ(get(file), "one");

  auto under_file = create_if_absent(file / "x", "three");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(leftovers({"id.json"}).empty());
}

TEST_F(AtomicWriteTest, CreateIfAbsentRaceHasExactlyOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path file = dir_ / ("race-" + std::to_string(round) + ".json");
    // The barrier lets the eight threads go together, so that their calls overlap; each round uses
    // a new file name, because a name can be won only once.
    std::barrier start(kThreads);
    // -1 means not run, 0 lost, 1 won, 2 failed. Each thread writes its own int, which needs no
    // lock; the packed bits of a vector<bool> would share memory between threads.
    std::vector<int> created(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = create_if_absent(file, "writer " + std::to_string(t));
        created[t] = r ? static_cast<int>(*r) : 2;
      });
    }
    for (auto& th : threads) th.join();
    int winners = 0;
    int winner = -1;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_NE(created[t], 2) << "thread " << t << " failed";
      if (created[t] == 1) {
        ++winners;
        winner = t;
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    // The content must come from the thread that was told it won; a loser's bytes here would mean
    // an overwrite.
    EXPECT_EQ(get(file), "writer " + std::to_string(winner));
  }
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(AtomicWriteTest, ReadFileHonoursTheCap) {
  const fs::path file = dir_ / "big";
  put(file, std::string(100, 'z'));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99, without a
  // shortened result.
  EXPECT_EQ(read_file(file, 100).value().size(), 100u);
  auto capped = read_file(file, 99);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir_).error(), std::errc::is_a_directory);
}

// A store call on a serving thread stops a debug build; while a start-up
// holds the mark off, the same call runs.
TEST_F(AtomicWriteTest, RefusesToRunOnAServingThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  // The threadsafe style runs the test binary again for the dying statement instead of relying on
  // a bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path record = dir_ / "record.json";
  EXPECT_DEATH(
      {
        const base::ServingThread serving;
        (void)atomic_replace(record, "{}");
      },
      "file-system call on a run-time thread");
  EXPECT_DEATH(
      {
        const base::ServingThread serving;
        (void)read_file(record);
      },
      "file-system call on a run-time thread");
  // Both objects stay in scope to the end, so the write and the read below run with the mark set
  // but held off.
  const base::ServingThread serving;
  const auto starting = base::ServingThreadTestAccess::hold();
  EXPECT_TRUE(atomic_replace(record, "{}").has_value());
  EXPECT_EQ(get(record), "{}");
#endif
}

}  // namespace
}  // namespace virelant::store
