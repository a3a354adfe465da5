/*
 * Exercises the account lock against real folders below temporary homes, so the user's own account
 * storage is not involved. The first test follows one lock from creation through a refused second
 * holder to release; the second damages the folder or the lock file in one way per table row and
 * checks which error comes back. The last pins the texts and exit statuses.
 */
#include "apps/desktop/account/account_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/files.hpp"

namespace virelant::desktop_login {
namespace {

namespace fs = std::filesystem;

// Permission bits of the path itself, without following a link; the mask drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AccountInstance, CreatesAPrivateFolderAndLockWhateverTheUmask) {
  const auto home = testkit::temp_dir();
  // Under this umask a folder requested as 0777 would come out as 0775, which acquire_in refuses.
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test.
  const mode_t old_umask = ::umask(002);
  auto held = AccountInstance::acquire_in(home.path());
  ::umask(old_umask);
  ASSERT_TRUE(held) << account_lock_message(held.error());
  const fs::path folder = AccountInstance::account_folder(home.path());
  EXPECT_EQ(folder, home / "Library/Application Support/Virelant");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "com.virelant.desktop.auth.lock"), 0600u);

  // A second holder, even in this process, is refused until the first is gone.
  auto second = AccountInstance::acquire_in(home.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), AccountLockError::Busy);
  { AccountInstance gone = std::move(*held); }
  // `gone` took the lock over from `held` and released it at the end of its block, so a new
  // attempt succeeds although `held` is still in scope.
  EXPECT_TRUE(AccountInstance::acquire_in(home.path()));
  EXPECT_TRUE(fs::exists(folder / "com.virelant.desktop.auth.lock")) << "never removed";
}

TEST(AccountInstance, RefusesUnsafeOrUnusableStorage) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> prepare;
    // Empty means that the lock must be granted.
    std::optional<AccountLockError> expected;
  };
  const auto lock_of = [](const fs::path& folder) { return folder / "com.virelant.desktop.auth.lock"; };
  const auto make_lock = [&](const fs::path& folder, mode_t mode) {
    // The stream creates the file with a mode that depends on the umask; the chmod then sets the
    // exact mode under test. A failed ASSERT leaves only this lambda, not the test.
    std::ofstream(lock_of(folder)) << "";
    ASSERT_EQ(::chmod(lock_of(folder).c_str(), mode), 0);
  };
  const Case cases[] = {
      {"folder 0755", [](const fs::path& f) { fs::permissions(f, fs::perms(0755)); }, std::nullopt},
      {"folder 0775", [](const fs::path& f) { fs::permissions(f, fs::perms(0775)); },
       AccountLockError::Unsafe},
      {"folder 0757", [](const fs::path& f) { fs::permissions(f, fs::perms(0757)); },
       AccountLockError::Unsafe},
      {"folder a symbolic link",
       [](const fs::path& f) {
         // The folder moves aside first to free its name for the link. Since the target is a
         // proper folder, the link itself is the only reason for refusal, and Unsafe shows that
         // the lstat check made it.
         fs::rename(f, f.parent_path() / "real");
         fs::create_directory_symlink(f.parent_path() / "real", f);
       },
       AccountLockError::Unsafe},
      {"folder a file",
       [](const fs::path& f) {
         // Plain remove suffices because the folder is still empty. The type check would answer
         // Unsafe for a file, so Unavailable means that the folder creation step refused it.
         fs::remove(f);
         std::ofstream(f) << "";
       },
       AccountLockError::Unavailable},
      {"lock 0640", [&](const fs::path& f) { make_lock(f, 0640); }, AccountLockError::Unsafe},
      {"lock 0604", [&](const fs::path& f) { make_lock(f, 0604); }, AccountLockError::Unsafe},
      {"lock linked twice",
       [&](const fs::path& f) {
         // Mode 0600 rules out a refusal over permissions, which leaves the second name as the
         // cause.
         make_lock(f, 0600);
         fs::create_hard_link(lock_of(f), f / "second-name");
       },
       AccountLockError::Unsafe},
      {"lock a symbolic link",
       [&](const fs::path& f) {
         // The link leads to a private regular file, so following it would succeed; the expected
         // error shows that it is not followed.
         make_lock(f, 0600);
         fs::rename(lock_of(f), f / "elsewhere");
         fs::create_symlink(f / "elsewhere", lock_of(f));
       },
       AccountLockError::Unavailable},
      {"lock a folder", [&](const fs::path& f) { fs::create_directory(lock_of(f)); },
       AccountLockError::Unavailable},
      {"lock a FIFO", [&](const fs::path& f) { ASSERT_EQ(::mkfifo(lock_of(f).c_str(), 0600), 0); },
       AccountLockError::Unsafe},
  };
  for (const auto& c : cases) {
    const auto home = testkit::temp_dir();
    const fs::path folder = AccountInstance::account_folder(home.path());
    // Made in advance so that acquire_in meets an existing folder, which `prepare` can then alter.
    fs::create_directories(folder);
    c.prepare(folder);
    const auto held = AccountInstance::acquire_in(home.path());
    if (!c.expected) {
      EXPECT_TRUE(held) << c.what;
      continue;
    }
    // Must stop the test on an unexpected success, because error() may not be read from a result
    // that holds a value.
    ASSERT_FALSE(held) << c.what;
    EXPECT_EQ(held.error(), *c.expected) << c.what;
  }
}

TEST(AccountInstance, MessagesAndExitStatuses) {
  struct Case {
    AccountLockError error;
    std::string_view text;
    int status;
  };
  const Case cases[] = {
      {AccountLockError::OwnershipUnknown, "Account storage ownership could not be established.", 1},
      {AccountLockError::Unavailable, "Account storage lock is unavailable.", 1},
      {AccountLockError::Unsafe, "Account storage lock ownership is unsafe.", 1},
      {AccountLockError::Busy,
       "Another Virelant Desktop owns this Account environment. Close it before opening this instance.", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_lock_message(c.error), c.text);
    EXPECT_EQ(account_lock_exit_status(c.error), c.status) << c.text;
  }
}

}  // namespace
}  // namespace virelant::desktop_login
