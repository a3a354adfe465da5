#include "server/files/safe_fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "shared/base/serving_thread.hpp"
#include "tests/support/files.hpp"

namespace virelant::files::safe_fs::platform {
namespace {

namespace fs = std::filesystem;

Directory open(const fs::path& path) {
  auto dir = Directory::open_absolute(path.string());
  EXPECT_TRUE(dir) << path;
  return std::move(*dir);
}

int os_code(const FsError& e) { return e.category == FsError::Category::Os ? e.os_code : -1; }

bool has_scratch(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(kScratchPrefix)) return true;
  }
  return false;
}

TEST(Directory, NeverFollowsLinks) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "real/inner");
  testkit::write_file(tmp / "real/file", "x");
  fs::create_directory_symlink(tmp / "real", tmp / "link_dir");
  fs::create_symlink(tmp / "real/file", tmp / "link_file");
  Directory root = open(tmp.path());

  EXPECT_EQ(os_code(root.child("link_dir").error()), ELOOP);
  EXPECT_EQ(os_code(root.child("link_file").error()), ELOOP);
  EXPECT_EQ(os_code(root.child("real").value().child("file").error()), ENOTDIR);
  EXPECT_EQ(os_code(Directory::open_absolute((tmp / "link_dir/inner").string()).error()), ELOOP);
  EXPECT_EQ(root.child("..").error().message, "invalid basename");
  EXPECT_EQ(root.child("a/b").error().message, "invalid basename");
  EXPECT_EQ(Directory::open_absolute("relative/path").error().category, FsError::Category::InvalidInput);
  EXPECT_EQ(Directory::open_absolute((tmp / "real/../real").string()).error().category,
            FsError::Category::InvalidInput);
  EXPECT_TRUE(Directory::open_absolute((tmp / "./real//inner/").string()));

  // An exclusive create over a link fails and leaves link and target alone.
  EXPECT_EQ(os_code(root.create_file("link_file").error()), EEXIST);
  EXPECT_EQ(testkit::read_file(tmp / "real/file").value(), "x");
  EXPECT_EQ(os_code(root.open_file("link_file").error()), ELOOP);

  // A link to a folder is removed as a link.
  ASSERT_TRUE(root.remove_tree("link_dir"));
  EXPECT_TRUE(fs::exists(tmp / "real/inner"));
  EXPECT_FALSE(fs::is_symlink(tmp / "link_dir"));
}

TEST(Directory, BackslashIsPartOfAName) {
  testkit::TempDir tmp;
  Directory root = open(tmp.path());
  for (const std::string name : {"notes\\2024.txt", "\\lead", "trail\\", "\\", "..\\..", "\\\\"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(component(name));
    auto made = root.create_file(name);
    ASSERT_TRUE(made);
    ASSERT_EQ(::write(made->get(), "data", 4), 4);
    made->reset();
    // One entry of that exact name, nothing anywhere else.
    EXPECT_EQ(testkit::read_file(tmp / name).value(), "data");
    EXPECT_TRUE(root.lstat(name)->is_regular());
    EXPECT_EQ(root.open_file(name)->status.size, 4u);
    ASSERT_TRUE(Directory::rename(root, name, root, name + "d", false));
    ASSERT_TRUE(root.make_directory(name, 0755));
    ASSERT_TRUE(Directory::rename(root, name + "d", *root.child(name), name, false));
    EXPECT_TRUE(fs::is_regular_file(tmp / name / name));
    auto names = root.names();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{name});
    ASSERT_TRUE(root.remove_tree(name));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  for (const std::string refused : {"", ".", "..", "a/b", "/", "\\/"}) {
    EXPECT_EQ(component(refused).error().message, "invalid basename") << refused;
  }
}

TEST(Directory, OpensOnlyRegularFilesAndReadsLinks) {
  testkit::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  testkit::write_file(tmp / "file", "hello");
  fs::create_symlink("some/target", tmp / "link");
  Directory root = open(tmp.path());
  // A named pipe is refused without waiting for a writer.
  EXPECT_EQ(root.open_file("pipe").error().message, "not a regular file");
  auto file = root.open_file("file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status.size, 5u);
  EXPECT_EQ(root.read_link("link").value(), "some/target");
  EXPECT_EQ(root.lstat("link")->is_symlink(), true);
}

TEST(Directory, NamesSkipNamesThatAreNotUtf8) {
  testkit::TempDir tmp;
  testkit::write_file(tmp / "ok", "");
  testkit::write_file(tmp / "caf\xc3\xa9", "");
  testkit::write_file(tmp / "bad\xff", "");
  Directory root = open(tmp.path());
  auto names = root.names();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"caf\xc3\xa9", "ok"}));
  EXPECT_EQ(root.raw_names()->size(), 3u);
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

TEST(Directory, RenameWithAndWithoutReplace) {
  testkit::TempDir tmp;
  testkit::write_file(tmp / "a", "A");
  testkit::write_file(tmp / "b", "B");
  Directory root = open(tmp.path());
  EXPECT_EQ(os_code(Directory::rename(root, "a", root, "b", false).error()), EEXIST);
  EXPECT_EQ(testkit::read_file(tmp / "b").value(), "B");
  ASSERT_TRUE(Directory::rename(root, "a", root, "b", true));
  EXPECT_EQ(testkit::read_file(tmp / "b").value(), "A");
  ASSERT_TRUE(Directory::rename(root, "b", root, "c", false));
  EXPECT_TRUE(fs::exists(tmp / "c"));
}

TEST(Directory, AncestryWalksUpToTheTop) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "a/b/c");
  fs::create_directories(tmp / "s");
  Directory a = open(tmp / "a");
  Directory c = open(tmp / "a/b/c");
  Directory s = open(tmp / "s");
  Directory top = open("/");
  EXPECT_TRUE(c.has_ancestor(c).value());
  EXPECT_TRUE(c.has_ancestor(a).value());
  EXPECT_FALSE(a.has_ancestor(c).value());
  EXPECT_FALSE(c.has_ancestor(s).value());
  EXPECT_TRUE(c.has_ancestor(top).value());
  EXPECT_TRUE(Directory::same_directory(a, open(tmp / "a")).value());
}

TEST(Directory, RemovesAVeryDeepTreeWithoutRecursion) {
  // In memory where the system has it: 100,000 folders on a busy disk take minutes.
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  testkit::TempDir tmp;
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  Directory root = open(tmp.path());
  // 100,000 levels: far past any path length, and past the stack that one
  // call frame per level would need.
  constexpr int kDepth = 100'000;
  ASSERT_TRUE(root.make_directory("deep", 0755));
  int fd = ::openat(root.fd(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    if (i % 1000 == 0) {
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
    }
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  ASSERT_TRUE(root.remove_tree("deep"));
  EXPECT_FALSE(fs::exists(tmp / "deep"));
}

TEST(Scratch, IsRemovedWithItsContentsOnRelease) {
  testkit::TempDir tmp;
  Directory root = open(tmp.path());
  {
    auto scratch = root.scratch();
    ASSERT_TRUE(scratch);
    EXPECT_TRUE(scratch->name().starts_with(".virelant-files-"));
    EXPECT_EQ(scratch->name().size(), 16u + 36u);
    ASSERT_TRUE(scratch->directory().make_directory("sub", 0755));
    ASSERT_TRUE(scratch->directory().child("sub")->create_file("bad\xff"));
    ASSERT_TRUE(scratch->directory().symlink("link", "/etc"));
    EXPECT_TRUE(has_scratch(tmp.path()));
  }
  EXPECT_FALSE(has_scratch(tmp.path()));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

// A call that may wait on the device, made on a run-time thread, stops a
// debug build at once, so the end-to-end tests find any left there.
TEST(DirectoryDeathTest, RefusesToRunOnAServingThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir tmp;
  const Directory dir = open(tmp.path());
  const auto top = tmp.path();
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases{
      {"open", [&] { (void)Directory::open_absolute(top.string()); }},
      {"lstat", [&] { (void)dir.lstat("x"); }},
      {"names", [&] { (void)dir.names(); }},
      {"create", [&] { (void)dir.create_file("x"); }},
      {"rename", [&] { (void)Directory::rename(dir, "a", dir, "b", true); }},
      {"scratch", [&] { (void)dir.scratch(); }},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          const base::ServingThread serving;
          c.call();
        },
        "file-system call on a run-time thread")
        << c.what;
  }
  // Off the mark the same calls run.
  EXPECT_TRUE(dir.status().has_value());
#endif
}

}  // namespace
}  // namespace virelant::files::safe_fs::platform
