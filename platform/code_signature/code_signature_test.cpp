/*
 * Tests team ids, the manifest format and the verdicts of CodeVerifier on bundles built in a
 * temporary folder. The fixture stages copies of one small program, signs the manifest and gives
 * the verifier the bundle's key; the tests built on it then change files, paths or processes. A
 * program added after sign() is unlisted until sign() is called again. Some tests compare the
 * exact error text or failure code, to tell which check refused.
 */
#include "platform/code_signature/code_signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signed_bundle.hpp"

namespace virelant::platform::code_signature {
namespace {

namespace fs = std::filesystem;
using testkit::SignedBundle;

// Stays alive for as many seconds as its argument says, so it can serve both as file content and
// as a running process.
constexpr const char* kSleep = "/bin/sleep";

void append(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(TeamId, IsTenCharactersDerivedFromTheKey) {
  const PublicKey a{1, 2, 3};
  // One byte apart from the first key, so the ids differ only if that byte enters the digest.
  const PublicKey b{1, 2, 4};
  EXPECT_TRUE(is_valid_team_id(team_id(a)));
  EXPECT_EQ(team_id(a), team_id(a));
  EXPECT_NE(team_id(a), team_id(b));
  // Empty, nine and eleven characters, lower case, and a dash: each breaks one rule.
  for (const char* bad : {"", "ABCDEFGHI", "ABCDEFGHIJK", "abcdefghij", "ABCDE-GHIJ"})
    EXPECT_FALSE(is_valid_team_id(bad)) << bad;
  // 0 and 9 pass though they are outside the base32 alphabet: the check is wider than what team_id
  // produces.
  EXPECT_TRUE(is_valid_team_id("AZ09AZ09AZ"));
}

TEST(Manifest, RoundTripsAndRefusesOtherShapes) {
  const Manifest manifest{
      "ABCDEFGHIJ",
      {{"Contents/MacOS/virelant-server", "com.virelant.server", true, std::string(64, 'a')},
       {"Contents/MacOS/virelant-desktop", "com.virelant.desktop", false, std::string(64, 'b')}}};
  const auto parsed = parse_manifest(manifest_text(manifest));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, manifest);
  // In order: no JSON at all, an array at the top, another format, no team_id, no hardened,
  // hardened as a number, and a key given twice. The path "p" is not what refuses its two entries,
  // because the check of hardened comes before the one of the path.
  for (
      const char* bad : {
          "",
          "[]",
          R"({"format":2,"team_id":"A","programs":[]})",
          R"({"format":1,"programs":[]})",
          R"({"format":1,"team_id":"A","programs":[{"path":"p","identifier":"i","sha256":"s"}]})",
          R"({"format":1,"team_id":"A","programs":[{"path":"p","identifier":"i","hardened":1,"sha256":"s"}]})",
          R"({"format":1,"team_id":"A","team_id":"B","programs":[]})",
      }) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
  // Any program in the bundle's Contents folder, by a plain relative path.
  for (const char* path : {"Contents/Resources/bin/virelant-server", "Contents/MacOS/virelant-server"})
    EXPECT_TRUE(is_bundle_path(path)) << path;
  for (const char* path : {"virelant-server", "/Contents/MacOS/x", "Contents/../x", "Contents/MacOS/../../x",
                           "Contents//x", "Contents/./x", "Contents/MacOS/", "Contents/", "contents/x"}) {
    EXPECT_FALSE(is_bundle_path(path)) << path;
    // manifest_text does not check paths, so the text is well formed and the refusal comes from
    // parse_manifest.
    Manifest listing{"ABCDEFGHIJ", {{path, "com.virelant.server", true, std::string(64, 'a')}}};
    EXPECT_FALSE(parse_manifest(manifest_text(listing))) << path;
  }
}

class SignedBundleTest : public ::testing::Test {
 protected:
  // Members are built in this order: the bundle needs the folder, the verifier needs the bundle's
  // key. They are destroyed in reverse, so the folder goes last.
  testkit::TempDir dir_ = testkit::temp_dir("code-signature");
  SignedBundle bundle_{dir_.path()};
  CodeVerifier verifier_{bundle_.public_key()};

  void SetUp() override {
    bundle_.stage(kSleep, "virelant-server", "com.virelant.server");
    // The same bytes as the server: the two programs differ by path and identifier, not by digest.
    bundle_.stage(kSleep, "virelant-desktop", "com.virelant.desktop");
    bundle_.sign();
  }
};

TEST_F(SignedBundleTest, VerifiesTheSignedProgramAlsoInACopyOfTheBundle) {
  const auto program = verifier_.verify_file(bundle_.program("virelant-server"), "com.virelant.server");
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(program->identifier, "com.virelant.server");
  EXPECT_EQ(program->team_id, team_id(bundle_.public_key()));
  // Made canonical because the verifier reports paths with links resolved, and the temporary
  // folder may be reached through one.
  EXPECT_EQ(program->bundle, fs::canonical(bundle_.path()));
  struct stat st {};
  ASSERT_EQ(::stat(bundle_.program("virelant-server").c_str(), &st), 0);
  EXPECT_EQ(program->inode, st.st_ino);

  const auto copy = dir_ / "elsewhere" / "Copy.app";
  fs::create_directories(copy.parent_path());
  // The copy's files have new inodes and its folder another name. It still verifies because listed
  // paths are relative to the ".app" folder.
  ASSERT_TRUE(testkit::run_command({"cp", "-a", bundle_.path().string(), copy.string()})->ok());
  EXPECT_TRUE(verifier_.verify_file(copy / "Contents/MacOS/virelant-desktop", "com.virelant.desktop"));
  // Through a link to it, too.
  fs::create_symlink(copy / "Contents/MacOS/virelant-desktop", dir_ / "link");
  EXPECT_TRUE(verifier_.verify_file(dir_ / "link"));
}

// A program anywhere in the bundle's Contents folder is looked up by its
// path: listed there it verifies; the same bytes at a path the manifest
// does not list, or reached through a link out of the bundle, do not.
TEST_F(SignedBundleTest, LooksAProgramUpByItsPathInTheBundle) {
  const std::string listed = "Contents/Resources/bin/virelant-server";
  bundle_.stage_at(kSleep, listed, "com.virelant.server");
  // Signed again, since the manifest from SetUp does not list the program just staged.
  bundle_.sign();
  const auto program = verifier_.verify_file(bundle_.path() / listed, "com.virelant.server");
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(program->path, fs::canonical(bundle_.path() / listed));
  EXPECT_EQ(program->bundle, fs::canonical(bundle_.path()));
  EXPECT_TRUE(verifier_.open_verified(bundle_.path() / listed));

  const fs::path app = bundle_.path();
  // The files made from here on hold the listed bytes but come after sign(), so where they lie is
  // what gets them refused.
  fs::copy_file(kSleep, dir_ / "outside");
  fs::create_directories(app / "Contents/Resources/other");
  fs::copy_file(kSleep, app / "Contents/Resources/other/virelant-server");
  fs::copy_file(kSleep, app / "virelant-server");
  fs::create_symlink(dir_ / "outside", app / "Contents/Resources/bin/linked-out");
  // The exact texts show which step refused: the first case gets as far as the manifest lookup,
  // the other two find no bundle around the resolved path.
  const struct {
    const char* what;
    fs::path checked;
    std::string error;
  } refused[] = {
      {"the listed name elsewhere in the bundle", app / "Contents/Resources/other/virelant-server",
       "Contents/Resources/other/virelant-server is not in the bundle manifest"},
      {"beside the Contents folder", app / "virelant-server",
       fs::canonical(app / "virelant-server").string() + " is not inside an application bundle"},
      {"a link out of the bundle", app / "Contents/Resources/bin/linked-out",
       fs::canonical(dir_ / "outside").string() + " is not inside an application bundle"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto result = verifier_.open_verified(c.checked);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(SignedBundleTest, RefusesWhatTheManifestDoesNotVouchFor) {
  const fs::path server = bundle_.program("virelant-server");
  struct Case {
    const char* what;
    std::function<void()> change;
    fs::path checked;
    std::optional<std::string_view> identifier;
  };
  // The cases share one bundle and their changes add up in this order. Once the server's bytes are
  // changed, the later cases check virelant-desktop, whose own bytes are untouched. The space
  // appended to the manifest leaves it valid JSON, but the signature covers the exact bytes.
  const Case cases[] = {
      {"another identifier", [] {}, server, "com.virelant.desktop"},
      {"a program outside a bundle", [&] { fs::copy_file(kSleep, dir_ / "virelant-server"); },
       dir_ / "virelant-server", std::nullopt},
      {"an unlisted program", [&] { fs::copy_file(kSleep, bundle_.program("virelant-other")); },
       bundle_.program("virelant-other"), std::nullopt},
      {"a program changed after signing", [&] { append(server, "x"); }, server, std::nullopt},
      {"a manifest changed after signing", [&] { append(bundle_.path() / kManifestPath, " "); },
       bundle_.program("virelant-desktop"), std::nullopt},
      {"a missing signature", [&] { fs::remove(bundle_.path() / kSignaturePath); },
       bundle_.program("virelant-desktop"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const auto result = verifier_.verify_file(c.checked, c.identifier);
    EXPECT_FALSE(result);
  }

  // A bundle signed with another key.
  SignedBundle other(dir_.path(), "Other.app");
  other.stage(kSleep, "virelant-server", "com.virelant.server");
  other.sign();
  // Refused for the key alone: the verifier that holds the other key accepts the same file.
  EXPECT_FALSE(verifier_.verify_file(other.program("virelant-server")));
  EXPECT_TRUE(CodeVerifier(other.public_key()).verify_file(other.program("virelant-server")));
}

TEST_F(SignedBundleTest, HashesAFileAgainOnlyWhenItsStampChanges) {
  const fs::path server = bundle_.program("virelant-server");
  ASSERT_TRUE(verifier_.verify_file(server));
  ASSERT_TRUE(verifier_.verify_file(server));
  // The second call found the stamp in the cache and did not read the program again.
  EXPECT_EQ(verifier_.files_hashed(), 1u);
  // Same bytes, new modification time: read again, still good.
  const utimbuf times{1'000'000, 1'000'000};
  ASSERT_EQ(::utime(server.c_str(), &times), 0);
  EXPECT_TRUE(verifier_.verify_file(server));
  EXPECT_EQ(verifier_.files_hashed(), 2u);
}

TEST_F(SignedBundleTest, ARunningProcessPassesOnlyWithTheVerifiedFile) {
  const fs::path server = bundle_.program("virelant-server");
  const auto program = verifier_.verify_file(server);
  ASSERT_TRUE(program) << program.error();
  auto child =
      testkit::ChildProcess::start({.program = server.string(), .args = {"60"}, .fresh_home = false});
  ASSERT_TRUE(child) << child.error();

  EXPECT_TRUE(CodeVerifier::verify_running(child->pid(), *program));
  // Another program's process, and no process at all.
  EXPECT_EQ(CodeVerifier::verify_running(::getpid(), *program).error(), RunningFailure::Unverified);
  // A pid of 0 is refused before /proc is consulted.
  EXPECT_EQ(CodeVerifier::verify_running(0, *program).error(), RunningFailure::Unavailable);
  child->kill();
  // With the process gone its link in /proc cannot be opened, which is a different answer from
  // running another file.
  EXPECT_EQ(CodeVerifier::verify_running(child->pid(), *program).error(), RunningFailure::Unavailable);

  // Replaced by an identical file while it runs: the new file verifies, the
  // running process does not.
  auto running =
      testkit::ChildProcess::start({.program = server.string(), .args = {"60"}, .fresh_home = false});
  ASSERT_TRUE(running) << running.error();
  fs::copy_file(server, dir_ / "replacement");
  // rename swaps the name without writing to the running file, so the process keeps the old inode,
  // now without a name.
  fs::rename(dir_ / "replacement", server);
  const auto replaced = verifier_.verify_file(server);
  ASSERT_TRUE(replaced) << replaced.error();
  // Device and inode still equal those recorded in program; the " (deleted)" suffix on the link is
  // what refuses here.
  EXPECT_EQ(CodeVerifier::verify_running(running->pid(), *program).error(), RunningFailure::Unverified);
  EXPECT_EQ(CodeVerifier::verify_running(running->pid(), *replaced).error(), RunningFailure::Unverified);
}

TEST_F(SignedBundleTest, OpenVerifiedKeepsTheDescriptorWhoseBytesWereChecked) {
  const fs::path server = bundle_.program("virelant-server");
  auto opened = verifier_.open_verified(server, "com.virelant.server");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->fd.valid());
  // Close-on-exec, so a program started later does not inherit the descriptor by accident.
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Another file put in its place later changes nothing of what was opened.
  fs::copy_file("/bin/true", dir_ / "swapped");
  fs::rename(dir_ / "swapped", server);
  struct stat st {};
  ASSERT_EQ(::fstat(opened->fd.get(), &st), 0);
  // The descriptor still refers to the old inode, although the name now leads to the other file.
  EXPECT_EQ(st.st_ino, opened->program.inode);
  EXPECT_EQ(opened->program.path, fs::canonical(server));
  // And the one now there is refused.
  EXPECT_FALSE(verifier_.open_verified(server));
}

}  // namespace
}  // namespace virelant::platform::code_signature
