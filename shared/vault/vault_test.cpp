/*
 * Takes the vault's locks under a made-up home folder and checks the folders, modes and reason
 * codes that result. Most cases call lock_at, which accepts any home, so the real user's folders
 * stay untouched. The refusal cases first let the routine build a good tree and then spoil one
 * thing in it, so that the reason code can be traced to that one change. The last tests cover the
 * home lookup and the path of a neighbouring program.
 */
#include "shared/vault/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "tests/support/files.hpp"

namespace virelant::background_broker {
namespace {

namespace fs = std::filesystem;

// lstat reports on the entry itself and not on a link's target; 07777 also keeps the set-id and
// sticky bits, so an unexpected one would fail the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class VaultLock : public testing::Test {
 public:
  fs::path base() const { return home_ / "Library/Application Support/Virelant"; }
  fs::path folder() const { return vault::lock_folder(home_); }
  // Makes the folders as the routine would, so a case can then spoil them.
  void prepare() { ASSERT_TRUE(vault::lock_at(home_, vault::kJournalLock)); }

  // Declared before home_, which is built from it. The "home" folder itself does not exist yet, so
  // the routine has to make the whole chain.
  testkit::TempDir tmp_{"virelant-vault"};
  fs::path home_ = tmp_ / "home";
};

TEST_F(VaultLock, CreatesPrivateFoldersAndExcludesASecondHolder) {
  // Under umask 002 a folder made with the usual 0777 would come out as 0775, writable by the
  // group. The umask belongs to the whole process, so it is put back before any assertion can
  // leave the test.
  const mode_t old_umask = ::umask(002);
  auto journal = vault::lock_at(home_, vault::kJournalLock);
  ::umask(old_umask);
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(mode_of(base()), 0700u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / "journal.lock"), 0600u);

  // Each call opens the file anew, and flock competes between open files, so a second attempt in
  // this process is refused like one from another process.
  EXPECT_EQ(vault::lock_at(home_, vault::kJournalLock).error(), "broker_busy");
  auto instance = vault::lock_at(home_, vault::kInstanceLock);
  EXPECT_TRUE(instance) << "the two locks are independent";
  EXPECT_EQ(vault::lock_at(home_, vault::kInstanceLock).error(), "broker_busy");

  journal->release();
  EXPECT_TRUE(vault::lock_at(home_, vault::kJournalLock));
}

// A child spawned by another thread holds a copy of every descriptor until
// its exec: the lock ends with its release all the same, not with the copy.
TEST_F(VaultLock, AReleaseEndsTheLockThatAChildStillHoldsACopyOf) {
  for (const bool by_destruction : {false, true}) {
    SCOPED_TRACE(by_destruction ? "destroyed" : "released");
    // The optional lets the lock be destroyed at a chosen point while the child still runs.
    std::optional<vault::HeldLock> journal;
    {
      auto taken = vault::lock_at(home_, vault::kJournalLock);
      ASSERT_TRUE(taken) << taken.error();
      journal.emplace(std::move(*taken));
    }
    // The pipe keeps the child alive: its read returns only when the parent closes the write end.
    // The child must first close its own copy of that end, or its read would never see the end of
    // the pipe.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(hold[1]);
      char byte;
      (void)::read(hold[0], &byte, 1);  // until the parent has looked
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    if (by_destruction) {
      journal.reset();
    } else {
      journal->release();
    }
    // Tried before the pipe is closed, while the child still has its copy of the descriptor;
    // afterwards the child's exit would have closed the copy and proved nothing.
    const auto again = vault::lock_at(home_, vault::kJournalLock);
    ::close(hold[1]);
    ::close(hold[0]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(again) << again.error();
  }
}

// The reason shows how far the routine got. Something that can be examined but has the wrong type,
// owner, mode or link count is "unsafe_local_storage"; a folder that cannot be made or a file that
// cannot be opened is "local_storage_unavailable".
TEST_F(VaultLock, RefusesUnsafeOrUnusableStorage) {
  const struct {
    const char* what;
    std::function<void(VaultLock&)> spoil;
    std::string reason;
  } cases[] = {
      {"lock folder 0755", [](VaultLock& t) { fs::permissions(t.folder(), fs::perms(0755)); },
       "unsafe_local_storage"},
      {"base folder group-writable", [](VaultLock& t) { fs::permissions(t.base(), fs::perms(0770)); },
       "unsafe_local_storage"},
      {"journal.lock 0644",
       [](VaultLock& t) { fs::permissions(t.folder() / "journal.lock", fs::perms(0644)); },
       "unsafe_local_storage"},
      {"journal.lock twice linked",
       [](VaultLock& t) { fs::create_hard_link(t.folder() / "journal.lock", t.base() / "other-link"); },
       "unsafe_local_storage"},
      {"lock folder is a link",
       [](VaultLock& t) {
         // The real folder keeps its owner and its 0700 mode behind the link, so the link alone
         // can be the cause of the refusal.
         fs::rename(t.folder(), t.base() / "elsewhere");
         fs::create_directory_symlink(t.base() / "elsewhere", t.folder());
       },
       "unsafe_local_storage"},
      {"base folder is a link",
       [](VaultLock& t) {
         fs::rename(t.base(), t.home_ / "elsewhere");
         fs::create_directory_symlink(t.home_ / "elsewhere", t.base());
       },
       "unsafe_local_storage"},
      {"journal.lock is a link",
       [](VaultLock& t) {
         // The open does not follow the link and fails, so this case ends before the checks on the
         // file's mode and link count.
         fs::remove(t.folder() / "journal.lock");
         fs::create_symlink(t.base() / "target", t.folder() / "journal.lock");
       },
       "local_storage_unavailable"},
      {"journal.lock is a folder",
       [](VaultLock& t) {
         fs::remove(t.folder() / "journal.lock");
         fs::create_directory(t.folder() / "journal.lock");
       },
       "local_storage_unavailable"},
      {"base blocked by a file",
       [](VaultLock& t) {
         // With a plain file named "Library", none of the folders below it can be made.
         fs::remove_all(t.home_ / "Library");
         ASSERT_TRUE(testkit::write_file(t.home_ / "Library", "x"));
       },
       "local_storage_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    // The lock taken by prepare() ends with its statement. If it lasted, the call below could
    // answer "broker_busy" instead of the expected reason.
    prepare();
    c.spoil(*this);
    const auto taken = vault::lock_at(home_, vault::kJournalLock);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), c.reason);
  }
}

TEST_F(VaultLock, RefusesAForeignOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  prepare();
  // Only the lock folder changes hands; the base folder still passes its own check, so the refusal
  // comes from the folder inside it.
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  EXPECT_EQ(vault::lock_at(home_, vault::kJournalLock).error(), "unsafe_local_storage");
}

TEST_F(VaultLock, OnlyTheTwoNames) {
  // Names are compared whole and with case, so a path that would lead to a valid name is refused
  // too.
  for (const char* name : {"other.lock", "../journal.lock", "", "Journal.lock"}) {
    EXPECT_EQ(vault::lock_at(home_, name).error(), "invalid_lock") << name;
  }
  EXPECT_FALSE(fs::exists(home_)) << "an invalid name touches nothing";
}

TEST(VaultHome, RootHasNoUserIdentity) {
  const auto found = vault::home();
  // Which branch runs depends on the user running the tests; a normal user needs an entry in the
  // user database for the second one.
  if (::geteuid() == 0) {
    EXPECT_EQ(found.error(), "user_identity_unavailable");
    EXPECT_EQ(vault::lock(vault::kJournalLock).error(), "user_identity_unavailable");
  } else {
    EXPECT_TRUE(found);
  }
}

TEST(AgentBinary, BesideTheExecutable) {
  // The path is only put together, not looked up, so neither program has to exist.
  EXPECT_EQ(vault::agent::binary_beside("/b/Virelant.app/Contents/MacOS/virelant-desktop", "virelant-server")
                .value(),
            "/b/Virelant.app/Contents/MacOS/virelant-server");
  EXPECT_EQ(vault::agent::binary_beside("virelant-desktop", "virelant-server").error(), "bundle_unavailable");
  EXPECT_EQ(vault::agent::binary_beside("", "virelant-server").error(), "bundle_unavailable");
  const auto own = vault::agent::binary("virelant-background-broker");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->filename(), "virelant-background-broker");
}

}  // namespace
}  // namespace virelant::background_broker
