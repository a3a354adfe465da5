/*
 * Checks who gets a lock, which files are refused and how errors are reported, using real files,
 * links and a FIFO in a temporary folder. Competing holders are played within one process, by a
 * second acquire or a second thread. The refusal tests compare the kind of the error, and some its
 * text as well.
 */
#include "shared/store/lock_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "shared/store/atomic_write.hpp"

namespace virelant::store {
namespace {

namespace fs = std::filesystem;
using Kind = LockError::Kind;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "virelant-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(LockFileTest, SecondHolderIsBusyUntilTheFirstIsGone) {
  const fs::path path = dir_ / "store.lock";
  auto first = LockFile::acquire(path);
  ASSERT_TRUE(first) << first.error().to_string();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // flock belongs to the open file description, so a second open in the
  // same process competes like another process would.
  auto second = LockFile::acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::Busy);
  EXPECT_EQ(second.error().to_string(), "lock file is held by another process");

  // Moving the holder keeps the lock.
  LockFile moved = std::move(*first);
  EXPECT_FALSE(LockFile::acquire(path));

  { LockFile gone = std::move(moved); }
  // `first` and `moved` are still in scope here but were moved from and hold nothing; the lock
  // ended with `gone` at the close of its block.
  EXPECT_TRUE(LockFile::acquire(path));
  EXPECT_TRUE(fs::exists(path));  // never removed
}

TEST_F(LockFileTest, BlockingWaitsForTheRelease) {
  const fs::path path = dir_ / "store.lock";
  auto held = LockFile::acquire(path);
  ASSERT_TRUE(held);

  std::atomic<bool> released{false};
  std::atomic<bool> acquired_after_release{false};
  std::thread waiter([&] {
    auto lock = LockFile::acquire(path, LockMode::Blocking);
    // The flag is read after acquire returns, and the main thread sets it before dropping the
    // lock. A waiter that got in while the lock was still held would normally read false.
    acquired_after_release = lock.has_value() && released.load();
  });
  // The pause gives the waiter time to reach its wait. A late waiter does no harm: it finds the
  // lock free and the flag already set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  released = true;
  { LockFile drop = std::move(*held); }
  waiter.join();
  EXPECT_TRUE(acquired_after_release);
}

TEST_F(LockFileTest, RefusesWhatIsNotAPlainFile) {
  // This name is never created. Opening the dangling link with O_CREAT and following it would
  // create the target, which the last check would notice.
  const fs::path target = dir_ / "target";
  fs::create_symlink(target, dir_ / "dangling.lock");
  std::ofstream(dir_ / "real") << "x";
  fs::create_symlink(dir_ / "real", dir_ / "link.lock");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.lock").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir.lock");

  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"dangling.lock", "lock file is a symbolic link"},
      {"link.lock", "lock file is a symbolic link"},
      {"fifo.lock", "lock file is not a regular file"},
      {"dir.lock", "lock file is not a regular file"},
  };
  for (const auto& c : cases) {
    // Blocking mode shows that a refusal comes before any waiting: neither the open of the FIFO
    // nor the flock may stall.
    auto lock = LockFile::acquire(dir_ / c.name, LockMode::Blocking);
    ASSERT_FALSE(lock) << c.name;
    EXPECT_EQ(lock.error().kind, Kind::NotRegularFile) << c.name;
    EXPECT_EQ(lock.error().to_string(), c.text);
  }
  EXPECT_FALSE(fs::exists(target)) << "the link was followed";
}

TEST_F(LockFileTest, RefusesAFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const fs::path path = dir_ / "foreign.lock";
  std::ofstream(path) << "";
  // The test runs as user 0 here, so any other id makes the file a foreign one; the id needs no
  // entry in the user database.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto lock = LockFile::acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, Kind::WrongOwner);
}

// Each case is tried twice: the default privacy accepts all four files, and only Private tells
// them apart. 0640 & 077 leaves 040 and 0601 & 077 leaves 001, so a single bit is enough; the
// linked file has mode 0600 and fails on its link count alone.
TEST_F(LockFileTest, PrivateLockRefusesASharedOrOpenFile) {
  struct Case {
    const char* name;
    mode_t mode;
    bool second_link;
    bool refused;
  };
  const Case cases[] = {
      {"plain.lock", 0600, false, false},
      {"group-read.lock", 0640, false, true},
      {"other-exec.lock", 0601, false, true},
      {"linked.lock", 0600, true, true},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / c.name;
    std::ofstream(path) << "";
    // The stream creates the file with a mode that depends on the umask, so the wanted mode is set
    // explicitly.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.second_link) fs::create_hard_link(path, dir_ / (std::string(c.name) + ".2"));
    // Open to anyone only matters when asked for.
    EXPECT_TRUE(LockFile::acquire(path)) << c.name;
    // The lock taken in the check above was a temporary and is already gone; otherwise this call
    // would report Busy instead of its verdict on privacy.
    auto lock = LockFile::acquire(path, LockMode::NonBlocking, LockPrivacy::Private);
    EXPECT_EQ(!lock, c.refused) << c.name;
    if (!lock) {
      EXPECT_EQ(lock.error().kind, Kind::NotPrivate) << c.name;
    }
  }
}

TEST_F(LockFileTest, KeepsExistingContentAndReportsIoErrors) {
  const fs::path path = dir_ / "store.lock";
  std::ofstream(path) << "keep me";
  { ASSERT_TRUE(LockFile::acquire(path)); }
  // The open creates a missing file but does not truncate one that exists, so a lock may be taken
  // on a file with content.
  EXPECT_EQ(read_file(path).value(), "keep me");

  // The open can create the file but not its folder, so a missing folder comes back as ENOENT
  // under Io.
  auto missing_dir = LockFile::acquire(dir_ / "no" / "such.lock");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, Kind::Io);
  EXPECT_EQ(missing_dir.error().error, ENOENT);
  // The rest of the text comes from strerror and varies with the platform, so only the prefix is
  // compared.
  EXPECT_EQ(missing_dir.error().to_string().rfind("lock file I/O failed: ", 0), 0u);
}

}  // namespace
}  // namespace virelant::store
