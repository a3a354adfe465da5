/*
 * Checks DesktopConfig against real files: the compact JSON text, the indented layout that save_to
 * leaves on disk, the modes of file and folder, and the error text of a failed save. The tests
 * that touch the disk each work in a temporary folder of their own. The read-only case runs its
 * save in a child process, so the capabilities dropped there are not lost to later tests.
 */
#include "shared/settings/desktop_config.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/files.hpp"

namespace virelant::settings {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits that st_mode also carries: 0100600 for a regular file becomes
// 0600. Setuid, setgid and sticky bits stay in, so a stray one fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory order is unspecified, so comparing the result with a list is reliable only while one
// name is expected.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(DesktopConfig, CompactJsonKeepsKeyOrder) {
  EXPECT_EQ(DesktopConfig{}.to_json().dump(),
            R"({"access_mode":null,"audio_backend":null,"background_persistence_enabled":false})");
  EXPECT_EQ(
      (DesktopConfig{"same-network", "pulse", true}).to_json().dump(),
      R"({"access_mode":"same-network","audio_backend":"pulse","background_persistence_enabled":true})");
}

TEST(DesktopConfig, SaveWritesTheFiveLineLayoutPrivately) {
  testkit::TempDir tmp("virelant-desktop-config");
  const fs::path folder = tmp / "home/Library/Application Support/Virelant";
  // Under 002 a folder requested as 0777 would come out as 0775, so the umask alone cannot produce
  // the 0700 expected below.
  const mode_t old_umask = ::umask(002);
  const DesktopConfig cfg{"tailscale", "caf\xC3\xA9 \"q\"\\", true};
  // Nothing has created the folder or its parents, so the save must. The umask goes back before
  // the assertion, because a failing ASSERT_TRUE leaves the test at once.
  const auto saved = cfg.save_to(folder);
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error();

  EXPECT_EQ(testkit::read_file(folder / "config.json").value(),
            "{\n  \"access_mode\": \"tailscale\",\n  \"audio_backend\": \"caf\xC3\xA9 \\\"q\\\"\\\\\",\n"
            "  \"background_persistence_enabled\": true\n}");
  EXPECT_EQ(mode_of(folder / "config.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);  // whatever the umask
  // A temporary left behind by the save would show up as a second name.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
  EXPECT_EQ(DesktopConfig::load_from(folder), cfg);

  // A second save replaces the file, and a file of another mode ends up 0600.
  ASSERT_EQ(::chmod((folder / "config.json").c_str(), 0644), 0);
  ASSERT_TRUE((DesktopConfig{std::nullopt, std::nullopt, false}).save_to(folder));
  EXPECT_EQ(testkit::read_file(folder / "config.json").value(),
            "{\n  \"access_mode\": null,\n  \"audio_backend\": null,\n"
            "  \"background_persistence_enabled\": false\n}");
  EXPECT_EQ(mode_of(folder / "config.json"), 0600u);
}

TEST(DesktopConfig, SaveFailsWithTheSystemText) {
  testkit::TempDir tmp("virelant-desktop-config");
  ASSERT_TRUE(testkit::write_file(tmp / "file", "x"));
  // The parent is a regular file, so no folder can be made beneath it and the system answers
  // ENOTDIR.
  const auto saved = DesktopConfig{}.save_to(tmp / "file/Virelant");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
}

// Saves into `folder` without the capabilities that let root write past file
// modes, writes what the save answered to standard error and exits.
[[noreturn]] void save_as_if_not_root(const fs::path& folder) {
  // Process id 0 means the calling thread. Version 3 splits each capability set over two 32-bit
  // words, hence the array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) std::_Exit(1);
  // Both capabilities have numbers below 32, so their bits sit in the first word. The other bits
  // keep what capget returned, since capset replaces the sets as a whole.
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (::syscall(SYS_capset, &header, data) != 0) std::_Exit(1);
  const auto saved = DesktopConfig{"tailscale", std::nullopt, false}.save_to(folder);
  std::fputs(saved ? "saved" : saved.error().c_str(), stderr);
  // _Exit flushes no streams, which is fine as stderr is unbuffered. Code 0 covers a failed save
  // too; the parent tells the outcomes apart by the text.
  std::_Exit(0);
}

TEST(DesktopConfig, SaveIntoAReadOnlyFolderFailsWithTheSystemText) {
  testkit::TempDir tmp("virelant-desktop-config");
  ASSERT_TRUE(testkit::write_file(tmp / "config.json", "before"));
  // 0500 still lets the owner list and enter the folder but not add, rename or remove entries.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0500), 0);
  // Root writes into read-only folders: the save runs in a child that gave
  // that up.
  EXPECT_EXIT(save_as_if_not_root(tmp.path()), ::testing::ExitedWithCode(0), "^Permission denied$");
  ::chmod(tmp.path().c_str(), 0700);
  EXPECT_EQ(testkit::read_file(tmp / "config.json").value(), "before");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace virelant::settings
