/*
 * Exercises launch_lock against a real temporary folder: the modes it creates, the exclusion of a
 * second holder, and its refusals. Each refusal case plants something at the lock's path first and
 * compares the exact error text, which is either the lock's own wording or the system's.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "shared/discovery/agent_discovery.hpp"
#include "tests/support/files.hpp"

namespace virelant::discovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBusy =
    "Another Desktop operation is starting the Agent. Refresh status and retry.";

// Uses lstat, so a link reports its own mode. A missing path gives 0, which matches none of the
// expected modes.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LaunchLock, MakesThePrivateFolderAndExcludesASecondHolder) {
  auto dir = testkit::temp_dir("launch-lock");
  const fs::path folder = dir / "home/Library/Application Support/Virelant";
  // With mask 002 a folder made with mode 0777 would come out as 0775, so the 0700 checks below
  // pass only if the mode is set on purpose.
  const mode_t old_mask = ::umask(002);
  auto first = launch_lock(folder);
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "home/Library"), 0700u);
  EXPECT_EQ(mode_of(folder / kLaunchLockName), 0600u);

  // An flock lock belongs to the open file description. This call opens the file again, so it
  // conflicts even inside the same process.
  auto second = launch_lock(folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  // Moving the handle keeps the lock; destroying it frees it.
  {
    LaunchLock moved = std::move(*first);
    EXPECT_EQ(launch_lock(folder).error(), kBusy);
  }
  EXPECT_TRUE(launch_lock(folder));
}

TEST(LaunchLock, RefusesAnUnsafeLockFile) {
  auto dir = testkit::temp_dir("launch-lock");
  const fs::path lock = dir / kLaunchLockName;
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string expected;
  };
  const Case cases[] = {
      {"readable by others",
       [&] {
         std::ofstream(lock).flush();
         fs::permissions(lock, fs::perms(0644));
       },
       "Unsafe Agent launch lock"},
      {"writable by the group",
       [&] {
         std::ofstream(lock).flush();
         fs::permissions(lock, fs::perms(0620));
       },
       "Unsafe Agent launch lock"},
      {"a symbolic link", [&] { fs::create_symlink(dir / "elsewhere", lock); },
       "Too many levels of symbolic links"},
      {"a folder", [&] { fs::create_directory(lock); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case may have left a file, a link or a folder; remove_all handles each and does
    // not follow the link.
    fs::remove_all(lock);
    c.plant();
    const auto taken = launch_lock(dir.path());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), c.expected);
  }
  // O_CREAT must not have created the link's target.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // Only root can give the file away. Its mode is 0600 here, so the owner check alone causes the
  // refusal.
  if (::geteuid() == 0) {
    fs::remove_all(lock);
    std::ofstream(lock).flush();
    fs::permissions(lock, fs::perms(0600));
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    EXPECT_EQ(launch_lock(dir.path()).error(), "Unsafe Agent launch lock");
  }
}

TEST(LaunchLock, FailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
  auto dir = testkit::temp_dir("launch-lock");
  std::ofstream(dir / "file").flush();
  EXPECT_EQ(launch_lock(dir / "file" / "Virelant").error(), "Not a directory");
}

}  // namespace
}  // namespace virelant::discovery
