/*
 * Builds small folder trees on disk and checks which programs open and with which kind the others
 * are refused. Each table row makes its tree in a `case` folder that is removed after the row, and
 * returns the path to open. Rows that give files to another user run only as root, because chown
 * needs that right. A last check uses the real /tmp.
 */
#include "shared/base/trusted_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/files.hpp"

namespace virelant::base {
namespace {

namespace fs = std::filesystem;

// Cases in a folder beside the test program: the folders above it belong to
// root or to us and only their owners write them, unlike anything under /tmp.
class TrustedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dir_ = testkit::TempDir::trusted("trusted-program", &why);
    // Skipping in SetUp also keeps the test body from running, so the body may dereference `dir_`
    // without a check.
    if (!dir_) GTEST_SKIP() << why;
  }
  // The mode is set by chmod because the umask would trim it at creation: under 022, a requested
  // 0775 would end up as 0755 and the group-write row would test nothing.
  static fs::path program(const fs::path& path, const std::string& body = "exit 0\n", mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Only the last folder gets `mode`; parents created on the way keep the default.
  static fs::path folder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::optional<testkit::TempDir> dir_;
};

TEST_F(TrustedProgram, TheProgramAndEveryFolderAboveItMustBeOursAlone) {
  const bool root = ::geteuid() == 0;
  using Kind = ProgramRefused::Kind;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    // Empty means that the program must open.
    std::optional<Kind> refused;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"ours, 0755, in our folder", [](const fs::path& d) { return program(d / "ok"); }, std::nullopt},
      {"owner-only 0700", [](const fs::path& d) { return program(d / "private", "exit 0\n", 0700); },
       std::nullopt},
      {"0755 owned by uid 65534",
       [](const fs::path& d) {
         const auto p = program(d / "foreign");
         EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         return p;
       },
       Kind::Untrusted, true},
      {"in a folder owned by uid 65534",
       [](const fs::path& d) {
         // Only the folder changes hands below; the program stays ours, so the refusal has to come
         // from the folder.
         const auto p = program(folder(d / "theirs", 0755) / "prog");
         EXPECT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
         return p;
       },
       Kind::Untrusted, true},
      {"group may write it", [](const fs::path& d) { return program(d / "gw", "exit 0\n", 0775); },
       Kind::Untrusted},
      {"in a folder anyone may write, no sticky bit",
       [](const fs::path& d) { return program(folder(d / "open", 0777) / "prog"); }, Kind::Untrusted},
      {"in a sticky folder anyone may write, like /tmp",
       [](const fs::path& d) { return program(folder(d / "sticky", 01777) / "prog"); }, Kind::Untrusted},
      {"in a folder its group may write",
       [](const fs::path& d) { return program(folder(d / "grp", 0775) / "prog"); }, Kind::Untrusted},
      {"deep below a folder anyone may write",
       [](const fs::path& d) {
         // The second folder() call changes the mode of `b` alone, so `top` stays 0777 two levels
         // above an otherwise acceptable folder and program.
         folder(d / "top", 0777);
         return program(folder(d / "top" / "a" / "b", 0755) / "prog");
       },
       Kind::Untrusted},
      {"a link to a good program",
       [](const fs::path& d) {
         program(folder(d / "real", 0755) / "prog");
         // A relative target, resolved from the folder that holds the link.
         fs::create_symlink("real/prog", d / "link");
         return d / "link";
       },
       std::nullopt},
      {"a link into a folder anyone may write",
       [](const fs::path& d) {
         program(folder(d / "open2", 0777) / "prog");
         // An absolute target, which sends the walk back to the root and down through `open2`.
         fs::create_symlink(d / "open2" / "prog", d / "link2");
         return d / "link2";
       },
       Kind::Untrusted},
      {"a folder link to a sticky folder",
       [](const fs::path& d) {
         program(folder(d / "sticky2", 01777) / "prog");
         // Here the link stands in the middle of the path, so `prog` is still to be walked after
         // the link's target.
         fs::create_directory_symlink("sticky2", d / "via");
         return d / "via" / "prog";
       },
       Kind::Untrusted},
      {"a folder", [](const fs::path& d) { return folder(d / "sub", 0755); }, Kind::NotAFile},
      {"missing", [](const fs::path& d) { return d / "missing"; }, Kind::NotAFile},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    const fs::path dir = folder(*dir_ / "case", 0755);
    const fs::path path = c.make(dir);
    auto opened = open_trusted_program(path);
    if (!c.refused) {
      ASSERT_TRUE(opened) << opened.error().where;
      struct stat by_fd {
      }, by_name{};
      ASSERT_EQ(::fstat(opened->get(), &by_fd), 0);
      // stat() follows links, so for the link row equal inodes show that the descriptor is of the
      // program and not of the link.
      ASSERT_EQ(::stat(path.c_str(), &by_name), 0);
      EXPECT_EQ(by_fd.st_ino, by_name.st_ino) << "the descriptor is the checked file";
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, *c.refused);
    }
    fs::remove_all(dir);
  }
  EXPECT_EQ(open_trusted_program("/tmp").error().kind, ProgramRefused::Kind::Untrusted);
  // The walk stops at the folder before `x` is looked up, so `x` need not exist and the report
  // names /tmp.
  EXPECT_EQ(open_trusted_program("/tmp/x").error().where, "/tmp");
}

}  // namespace
}  // namespace virelant::base
