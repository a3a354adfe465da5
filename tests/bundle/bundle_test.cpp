// The bundle this build folder staged, and its signed manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "platform/code_signature/bundle_key.hpp"
#include "shared/base/base64.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"

namespace virelant {
namespace {

namespace fs = std::filesystem;
namespace cs = platform::code_signature;

// Checks the staged application folder from three sides: its contents against the signed manifest,
// the absence of the signing key, and verification of a copy. The fixture takes the folder from
// the test kit and stops a test before its body when there is none. The first test compares the
// program folder with the manifest in both directions, then verifies each entry of this table
// under its identifier. A program added here must therefore also be in the folder and in the
// manifest.
const std::map<std::string, std::string> kStaged{
    {"virelant-server", "com.virelant.server"},
    {"virelant-reboot-helper", "com.virelant.reboot-helper"},
    {"virelant-privacy-overlay-host", "com.virelant.privacy-overlay-host"},
};

class Bundle : public ::testing::Test {
 protected:
  // With no bundle folder given this is the empty path, which is no directory, so SetUp fails the
  // test with a message.
  fs::path app_ = testkit::bundle_dir().value_or("");
  void SetUp() override { ASSERT_TRUE(fs::is_directory(app_)) << "VIRELANT_BUNDLE_DIR: " << app_; }
};

TEST_F(Bundle, HoldsTheProgramsTheWebPageAndASignedManifest) {
  const auto page = testkit::read_file(app_ / "Contents/Resources/web/index.html");
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("installed separately"), std::string::npos);

  const auto text = testkit::read_file(app_ / cs::kManifestPath);
  ASSERT_TRUE(text) << text.error();
  const auto manifest = cs::parse_manifest(*text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->team_id, cs::team_id(cs::bundle_public_key()));
  EXPECT_TRUE(cs::is_valid_team_id(manifest->team_id));

  // Every program in the folder is listed, and every listed one is there.
  std::set<std::string> in_folder;
  // The folder prefix brings file names into the form of the manifest's paths, and sets make the
  // order on either side irrelevant.
  for (const auto& entry : fs::directory_iterator(app_ / cs::kProgramFolder))
    in_folder.insert(std::string(cs::kProgramFolder) + "/" + entry.path().filename().string());
  std::set<std::string> listed;
  for (const auto& program : manifest->programs) listed.insert(program.path);
  EXPECT_EQ(in_folder, listed);

  for (const auto& [name, identifier] : kStaged) {
    SCOPED_TRACE(name);
    const auto program = cs::bundle_code_verifier().verify_file(app_ / cs::kProgramFolder / name, identifier);
    ASSERT_TRUE(program) << program.error();
    EXPECT_TRUE(program->hardened);
    struct stat st {};
    ASSERT_EQ(::stat(program->path.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  }
}

TEST_F(Bundle, HoldsNoPrivateKey) {
  // The build keeps it beside the bundle.
  const fs::path key_file = app_.parent_path() / "bundle-signing/private.pem";
  const auto pem = testkit::read_file(key_file);
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_TRUE(fs::relative(key_file, app_).string().starts_with("..")) << "the key lies inside the bundle";
  std::string body;
  // Joins the lines between the PEM markers. A last line without a newline makes `end` npos, so
  // substr takes the rest and `at` moves to the size, which ends the loop.
  for (std::size_t at = 0; at < pem->size();) {
    const auto end = pem->find('\n', at);
    const std::string line = pem->substr(at, end - at);
    if (!line.starts_with("-----")) body += line;
    at = end == std::string::npos ? pem->size() : end + 1;
  }
  const auto der = base::base64_decode(body);
  // An Ed25519 key in this form is a 16-byte header and the 32-byte seed, so the last 32 bytes are
  // the secret itself.
  ASSERT_TRUE(der && der->size() == 48) << "not an Ed25519 private key";
  const std::string seed(der->end() - 32, der->end());
  const std::string encoded_seed = base::base64_encode(seed);

  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(app_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto bytes = testkit::read_file(entry.path());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find("PRIVATE KEY"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes->find(seed), std::string::npos) << entry.path();
    EXPECT_EQ(bytes->find(encoded_seed), std::string::npos) << entry.path();
  }
  // With three staged programs this asks for at least 6 files, so a walk that found next to
  // nothing cannot pass.
  EXPECT_GE(files, kStaged.size() + 3);
}

TEST_F(Bundle, ACopyOfTheBundleStillVerifies) {
  auto dir = testkit::temp_dir("bundle-copy");
  const auto copied = testkit::run_command({"cp", "-a", app_.string(), (dir / "Virelant.app").string()});
  ASSERT_TRUE(copied && copied->ok());
  cs::CodeVerifier verifier(cs::bundle_public_key());
  EXPECT_TRUE(
      verifier.verify_file(dir / "Virelant.app/Contents/MacOS/virelant-server", "com.virelant.server"));
  // Not a copy of the program alone.
  fs::copy_file(app_ / "Contents/MacOS/virelant-server", dir / "virelant-server");
  EXPECT_FALSE(verifier.verify_file(dir / "virelant-server"));
}

}  // namespace
}  // namespace virelant
