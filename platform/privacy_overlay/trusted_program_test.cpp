/*
 * Checks which paths are accepted for the overlay program, judged by the owner and mode of the
 * file and of the folders leading to it, links included. The fixture builds its tree beside the
 * test binary and first probes whether the folders above it pass at all. A table of cases then
 * goes through locate_overlay_program, and a few direct calls to open_trusted_program check the
 * kind of refusal. The last test follows an accepted file through create() and stage() to show
 * that the opened file is what runs.
 */
#include "platform/privacy_overlay/trusted_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/privacy_overlay/overlay_host.hpp"
#include "tests/support/scoped_env.hpp"

namespace virelant::platform::privacy_overlay {
namespace {

namespace fs = std::filesystem;

// The refused path is appended to this text, exactly as it was given.
constexpr std::string_view kRefused =
    "VIRELANT_PRIVACY_OVERLAY_HOST does not point to an executable file that only its owner may change: ";

// A folder beside the test program: the folders above it belong to root or
// to us and only their owners write them, unlike anything under /tmp.
class TrustedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (fs::read_symlink("/proc/self/exe").parent_path() / "overlay-trust-XXXXXX").string();
    // mkdtemp fills in the name inside the string's own buffer, so the pattern must not be const.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    // mkdtemp creates the folder with mode 0700; the cases expect an ordinary 0755 folder above
    // them.
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    const auto probe = program(base_ / "probe");
    // A refusal at a path shorter than base_ comes from a folder above it, which the test cannot
    // change, so the tests are skipped. With base_ "/b/overlay-trust-abc123", a refusal at "/b"
    // skips. One at or below base_ is at least as long as base_ and is left for the tests to
    // expose.
    if (auto opened = open_trusted_program(probe);
        !opened && opened.error().where.size() < base_.string().size())
      GTEST_SKIP() << "a folder above the build tree may be written by others: " << opened.error().where;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Creates missing parent folders with the default mode, so a case that needs a certain folder
  // mode calls folder() first.
  static fs::path program(const fs::path& path, const std::string& body = "exit 0\n", mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Only the last folder gets `mode`; parents created on the way keep the default. chmod is used
  // because the umask does not affect it.
  static fs::path folder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path base_;
};

TEST_F(TrustedProgram, TheProgramAndEveryFolderAboveItMustBeOursAlone) {
  // Giving files to another user needs root, so cases marked needs_root are passed over otherwise.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Builds the case's files under `dir` and returns the path to be judged.
    std::function<fs::path(const fs::path& dir)> make;
    bool accepted;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"ours, 0755, in our folder", [](const fs::path& d) { return program(d / "ok"); }, true},
      {"owner-only 0700", [](const fs::path& d) { return program(d / "private", "exit 0\n", 0700); }, true},
      {"0755 owned by uid 65534",
       [](const fs::path& d) {
         // The mode is fine here, so only the foreign owner can cause the refusal.
         const auto p = program(d / "foreign");
         EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         return p;
       },
       false, true},
      {"in a folder owned by uid 65534",
       [](const fs::path& d) {
         // The program stays ours and only its folder changes hands, so the folder's owner must be
         // checked too.
         const auto p = program(folder(d / "theirs", 0755) / "prog");
         EXPECT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
         return p;
       },
       false, true},
      {"group may write it", [](const fs::path& d) { return program(d / "gw", "exit 0\n", 0775); }, false},
      {"in a folder anyone may write, no sticky bit",
       [](const fs::path& d) { return program(folder(d / "open", 0777) / "prog"); }, false},
      {"in a sticky folder anyone may write, like /tmp",
       [](const fs::path& d) { return program(folder(d / "sticky", 01777) / "prog"); }, false},
      {"in a folder its group may write",
       [](const fs::path& d) { return program(folder(d / "grp", 0775) / "prog"); }, false},
      {"deep below a folder anyone may write",
       [](const fs::path& d) {
         // The program's own folder b is 0755; the refusal depends on looking further up, to top.
         folder(d / "top", 0777);
         return program(folder(d / "top" / "a" / "b", 0755) / "prog");
       },
       false},
      {"a link to a good program",
       [](const fs::path& d) {
         // The link's target is relative, so it has to be resolved from the folder that holds the
         // link.
         program(folder(d / "real", 0755) / "prog");
         fs::create_symlink("real/prog", d / "link");
         return d / "link";
       },
       true},
      {"a link into a folder anyone may write",
       [](const fs::path& d) {
         // The link itself lies in a good folder; what counts against it is the folder of its
         // target.
         program(folder(d / "open2", 0777) / "prog");
         fs::create_symlink(d / "open2" / "prog", d / "link2");
         return d / "link2";
       },
       false},
      {"a folder link to a sticky folder",
       [](const fs::path& d) {
         // Here the link is a folder in the middle of the path, so following only a final link
         // would miss the sticky folder.
         program(folder(d / "sticky2", 01777) / "prog");
         fs::create_directory_symlink("sticky2", d / "via");
         return d / "via" / "prog";
       },
       false},
      {"not executable", [](const fs::path& d) { return program(d / "plain", "", 0644); }, false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    // Each case gets a new folder of the same name, removed at the end of the round, so modes and
    // owners do not carry over.
    const fs::path dir = folder(base_ / "case", 0755);
    const fs::path path = c.make(dir);
    // The agent's path is given as an error because a set variable must decide alone; falling back
    // would bring up "unused" instead of the expected text.
    auto located = locate_overlay_program(path.string(), std::unexpected(std::string("unused")));
    if (c.accepted) {
      ASSERT_TRUE(located) << located.error();
      // For a link, the path returned is the link as given and not its target.
      EXPECT_EQ(located->path, path);
      EXPECT_TRUE(located->fd.valid());
    } else {
      ASSERT_FALSE(located);
      EXPECT_EQ(located.error(), std::string(kRefused) + path.string());
    }
    fs::remove_all(dir);
  }
  // /tmp and base_ are both folders, yet they are refused for different reasons: an untrusted path
  // is reported as such even when it is no file, while a folder on a good path is NotAFile, like a
  // missing one.
  EXPECT_EQ(open_trusted_program("/tmp").error().kind, ProgramRefused::Kind::Untrusted);
  EXPECT_EQ(open_trusted_program(base_ / "missing").error().kind, ProgramRefused::Kind::NotAFile);
  EXPECT_EQ(open_trusted_program(base_).error().kind, ProgramRefused::Kind::NotAFile);
}

TEST_F(TrustedProgram, WhatRunsIsTheFileThatWasChecked) {
  const auto path = program(base_ / "overlay", "echo 'READY 1 7'\nread cmd\n");
  testkit::ScopedEnv env("VIRELANT_PRIVACY_OVERLAY_HOST", path.string());
  // From here on the factory holds the file open, so the rename below changes only what the path
  // leads to.
  auto created = ProcessOverlayFactory::create();
  ASSERT_TRUE(created) << created.error();
  // Replaced after the check: the new file is never run.
  const auto swapped = program(base_ / "swapped", "echo 'READY 1 666'\nread cmd\n");
  fs::rename(swapped, path);
  auto session = created->first->stage();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->window_ids(), std::vector<std::uint32_t>{7});
  EXPECT_TRUE((*session)->stop());
}

}  // namespace
}  // namespace virelant::platform::privacy_overlay
