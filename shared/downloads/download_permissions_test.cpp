/*
 * Runs the permission store against real files in a new temporary folder for each fixture test, so
 * modes, links, locks and names are checked as the operating system sees them. The fixture names a
 * store below a `cfg` folder that does not exist yet, and its `put` helpers plant files there with
 * a chosen mode. The tests then lock, read or write through the store and compare the parsed
 * fields, the error codes or the resulting names and text. The last test needs no files and checks
 * the name and label rules directly.
 */
#include "shared/downloads/download_permissions.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

namespace virelant::download_permissions {
namespace {

namespace fs = std::filesystem;

class PermissionStoreTest : public ::testing::Test {
 protected:
  // The store is only named here and for_source creates nothing, so a test that needs `cfg` has to
  // get it from `put`, from taking a lock or by making it itself.
  void SetUp() override {
    char tmpl[] = "/tmp/virelant-perm-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_ = PermissionStore::for_source(dir_ / "cfg" / "download-source-t1.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is closed before the mode is set, so the mode is exact whatever the umask. The
  // default 0600 matters, because read() refuses a record with group or world bits.
  void put(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary) << text; }
    ::chmod(path.c_str(), mode);
  }
  void put_permissions(const std::string& text, mode_t mode = 0600) { put(store_.permissions(), text, mode); }

  fs::path dir_;
  PermissionStore store_;
};

// One grant with `created` present but null. grant_with_path below leaves that key out, and the
// reader takes both forms.
constexpr const char* kGrant =
    R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","path":["Virelant","downloads"],)"
    R"("identity":{"device":1,"inode":2,"created":null}})";

std::string grant_with_path(const std::string& path) {
  return R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","path":)" + path +
         R"(,"identity":{"device":1,"inode":2}})";
}

// Repeats the one grant, so all n share the same id. The 64-grant case passes with it, which shows
// that parsing does not refuse a repeated id.
std::string grants(std::size_t n) {
  std::string out = R"({"grants":[)";
  for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + kGrant;
  return out + "]}";
}

TEST_F(PermissionStoreTest, NamesComeFromTheOlderSelectionFile) {
  EXPECT_EQ(store_.permissions(), dir_ / "cfg" / "download-source-t1-permissions.json");
  EXPECT_EQ(store_.lock_path(), dir_ / "cfg" / "download-source-t1.lock");
  EXPECT_FALSE(fs::exists(dir_ / "cfg"));
  // A stem that is not UTF-8 is taken as text, each stray byte one U+FFFD.
  const auto odd = PermissionStore::for_source(dir_ / "download-source-\xff\xfe.json");
  EXPECT_EQ(odd.permissions().filename().string(),
            "download-source-\xEF\xBF\xBD\xEF\xBF\xBD-permissions.json");
  // The lock name keeps the two raw bytes, so the two file names of one store can differ in their
  // stem.
  EXPECT_EQ(odd.lock_path().filename().string(), "download-source-\xff\xfe.lock");
}

// `cfg` is missing at the start, so taking the lock has to create it. Reading a record file that
// does not exist gives an empty record rather than an error, and that record is then written under
// the lock.
TEST_F(PermissionStoreTest, EmptyRecordWritesTheFiveKeysCompact) {
  auto lock = store_.lock(LockKind::Exclusive);
  ASSERT_TRUE(lock) << lock.error().message();
  auto record = store_.read();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->active || record->replacement || record->selection);
  ASSERT_TRUE(store_.write(*record));
  std::ifstream in(store_.permissions());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(
      text,
      R"({"active":null,"replacement":null,"grants":[],"builtin_revoked":false,"legacy_revoked":false})");
  struct stat st {};
  ASSERT_EQ(::stat(store_.permissions().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Besides the record itself, only names ending in `.lock` may remain, so a temporary left over
  // from the atomic write would show up here.
  for (const auto& entry : fs::directory_iterator(dir_ / "cfg")) {
    EXPECT_EQ(entry.path().extension(), entry.path() == store_.permissions() ? ".json" : ".lock");
  }
}

// Each case overwrites the same record file with mode 0600, so only the text decides the outcome.
// Reserved names are matched without regard to case (`virELANT`, `LIBRARY`), and bad paths are
// refused in a grant, in the active folder and in a subfolder request alike.
TEST_F(PermissionStoreTest, ReadingIsStrict) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The text around the filler is 13 bytes before and 2 after, 15 in all. A filler of 262144 - 15
  // therefore gives a file of exactly 262144 bytes, and one more byte gives 262145, which is
  // refused.
  const std::string big_ok = R"({"requests":")" + std::string(kMaxFileBytes - 15, 'x') + R"("})";
  const std::string big_bad = R"({"requests":")" + std::string(kMaxFileBytes - 14, 'x') + R"("})";
  const Case cases[] = {
      {"exactly the size limit", big_ok, true},
      {"one byte past the limit", big_bad, false},
      {"64 grants", grants(64), true},
      {"65 grants", grants(65), false},
      {"unknown top-level key", R"({"other":1})", false},
      {"active twice", R"({"active":null,"active":"revoked"})", false},
      {"requests is accepted", R"({"requests":[1,2]})", true},
      {"revoked object form", R"({"active":{"revoked":null}})", true},
      {"bare Virelant root", "{\"grants\":[" + grant_with_path(R"(["virELANT"])") + "]}", false},
      {"dot component", "{\"grants\":[" + grant_with_path(R"(["a",".b"])") + "]}", false},
      {"slash in component", "{\"grants\":[" + grant_with_path(R"(["a/b"])") + "]}", false},
      {"Library", "{\"grants\":[" + grant_with_path(R"(["LIBRARY"])") + "]}", false},
      {"Virelant/downloads", "{\"grants\":[" + grant_with_path(R"(["Virelant","downloads"])") + "]}", true},
      {"active folder with a bad path", "{\"active\":{\"folder\":" + grant_with_path(R"(["Library"])") + "}}",
       false},
      {"subfolder request with a bad path",
       R"({"replacement":{"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","target":{"subfolder":{"path":[],)"
       R"("identity":{"device":1,"inode":2}}},"state":"pending","created":{"secs_since_epoch":1,"nanos_since_epoch":0}}})",
       false},
      {"bare string target",
       R"({"replacement":{"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","target":"other",)"
       R"("state":"pending","created":{"secs_since_epoch":1,"nanos_since_epoch":0}}})",
       false},
      {"not JSON", "{", false},
      {"grants null", R"({"grants":null})", false},
      {"a flag that is not a boolean", R"({"builtin_revoked":0})", false},
      {"nanoseconds out of range",
       R"({"replacement":{"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","target":{"location":"other"},)"
       R"("state":"pending","created":{"secs_since_epoch":1,"nanos_since_epoch":1000000000}}})",
       false},
  };
  for (const auto& c : cases) {
    put_permissions(c.text);
    auto record = store_.read();
    EXPECT_EQ(record.has_value(), c.ok) << c.what;
    // EXPECT_EQ does not stop the test, so error() is read only when there is no value; a bad text
    // that was accepted has already been reported above.
    if (!c.ok && !record) {
      EXPECT_EQ(record.error(), std::errc::bad_message) << c.what;
    }
  }
}

// The same spoiling step is applied to the record and then to the lock file, because read() and
// lock() each have to refuse a loose file with permission_denied.
TEST_F(PermissionStoreTest, FileChecksRefuseLooseFiles) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"group bits", [](const fs::path& p) { ::chmod(p.c_str(), 0640); }},
      {"world bits", [](const fs::path& p) { ::chmod(p.c_str(), 0604); }},
      {"two links", [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".second"); }},
      {"another owner", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts afresh, since the previous case leaves altered modes or a second link behind. The
    // lock file is planted beforehand so that lock() meets an existing file and has to judge it.
    fs::remove_all(dir_ / "cfg");
    put_permissions("{}");
    put(store_.lock_path(), "");
    // Giving a file to another user needs root, so this case is skipped for ordinary users before
    // chown can fail.
    if (std::string(c.what) == "another owner" && ::geteuid() != 0) continue;
    c.spoil(store_.permissions());
    auto record = store_.read();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), std::errc::permission_denied);
    c.spoil(store_.lock_path());
    auto lock = store_.lock(LockKind::Shared);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), std::errc::permission_denied);
  }
}

// The links point to a valid `{}` record with mode 0600, so neither content nor mode can explain a
// refusal, only the link itself.
TEST_F(PermissionStoreTest, SymbolicLinksAreNotFollowed) {
  put(dir_ / "real.json", "{}");
  fs::create_directories(dir_ / "cfg");
  fs::create_symlink(dir_ / "real.json", store_.permissions());
  EXPECT_FALSE(store_.read());
  fs::create_symlink(dir_ / "real.json", store_.lock_path());
  EXPECT_FALSE(store_.lock(LockKind::Exclusive));
}

// The second lock conflicts although the same process holds the first, so a lock belongs to its
// open file and not to the process. That lets one test play both programs.
TEST_F(PermissionStoreTest, LocksNeverWait) {
  auto exclusive = store_.lock(LockKind::Exclusive);
  ASSERT_TRUE(exclusive);
  for (auto kind : {LockKind::Shared, LockKind::Exclusive}) {
    auto other = store_.lock(kind);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), std::errc::operation_would_block);
  }
  // Assigning an empty lock lets go of the exclusive one. Two shared locks then coexist, and
  // together they keep an exclusive one out.
  exclusive = StoreLock();
  auto shared1 = store_.lock(LockKind::Shared);
  auto shared2 = store_.lock(LockKind::Shared);
  EXPECT_TRUE(shared1 && shared2);
  EXPECT_FALSE(store_.lock(LockKind::Exclusive));
}

// `requests` is accepted on reading, but Permissions has no field for it, so it is gone from the
// serialized record. An unknown birth time is written as an explicit null.
TEST_F(PermissionStoreTest, RequestsDisappearAndIdentitiesRoundTrip) {
  put_permissions(std::string(R"({"requests":{"x":1},"active":{"folder":)") + kGrant + "}}");
  auto record = store_.read();
  ASSERT_TRUE(record);
  ASSERT_TRUE(store_.write(*record));
  auto again = store_.read();
  ASSERT_TRUE(again);
  const auto text = serialize(*again);
  EXPECT_EQ(text.find("requests"), std::string::npos);
  EXPECT_NE(text.find(R"("identity":{"device":1,"inode":2,"created":null})"), std::string::npos);
}

TEST_F(PermissionStoreTest, OlderSelectionIsReadOnlyWithoutActive) {
  const std::string selection =
      R"({"revision":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","root":["Virelant","downloads"],"path":[],)"
      R"("root_identity":{"device":1,"inode":2},"folder_identity":{"device":1,"inode":2},)"
      R"("grant_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})";
  put(store_.source(), selection);
  put_permissions(
      R"({"grants":[{"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","path":["Virelant","downloads"],)"
      R"("identity":{"device":1,"inode":3}}]})");
  // The selection and the grant agree in id and path, but the selection's root has inode 2 and the
  // grant inode 3. A matching id alone is not enough, so the result is Revoked.
  auto record = store_.read();
  ASSERT_TRUE(record && record->selection);
  // The grant's identity differs from the selection's root identity.
  EXPECT_EQ(record->effective(std::nullopt).kind, EffectiveSource::Kind::Revoked);
  put_permissions(R"({"active":"revoked"})");
  ::chmod(store_.source().c_str(), 0644);  // would fail the read if it were opened
  record = store_.read();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->selection);
  EXPECT_EQ(record->effective(std::nullopt).kind, EffectiveSource::Kind::Revoked);
  // A revoked `active` does not rule out the fallback: the same record gives Revoked without a
  // fallback folder and Fallback with one.
  EXPECT_EQ(record->effective(Components{"a"}).kind, EffectiveSource::Kind::Fallback);
}

TEST_F(PermissionStoreTest, BuiltinPathFollowsTheProductFolder) {
  const Components lower{"Virelant", "downloads"};
  const Components upper{"Virelant", "Downloads"};
  EXPECT_EQ(builtin_path(std::nullopt, nullptr), lower);
  EXPECT_EQ(builtin_path(dir_, nullptr), lower);
  fs::create_directories(dir_ / "Virelant/downloads");
  EXPECT_EQ(builtin_path(dir_, nullptr), lower);
  // Both spellings have now been created, and `Downloads` is preferred over `downloads`.
  fs::create_directories(dir_ / "Virelant/Downloads");
  EXPECT_EQ(builtin_path(dir_, nullptr), upper);
  // With the product folder gone, only the record's selection can lead to `Downloads`; an empty
  // home gave `downloads` above. Its root supplies the spelling, while its path is empty.
  fs::remove_all(dir_ / "Virelant");
  Permissions record;
  record.selection = Selection{{}, upper, {}, {}, {}, std::nullopt};
  EXPECT_EQ(builtin_path(dir_, &record), upper);
}

// Reserved names are refused in any letter case but only as whole names: `libRary` fails and
// `Library2` passes. Among control characters 0x1f is refused, while 0x7f is accepted.
TEST(DownloadPermissionNames, AllowedNameAndRoot) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {{"", false},      {".hidden", false},     {"a/b", false},       {"a\\b", false},
                        {"a\x1f", false}, {"Desktop.INI", false}, {"THUMBS.db", false}, {"libRary", false},
                        {"résumé", true}, {"a b", true},          {"a\x7f", true},      {"Library2", true}};
  for (const auto& c : cases) EXPECT_EQ(allowed_name(c.name), c.ok) << c.name;
  EXPECT_FALSE(allowed_root({}));
  EXPECT_FALSE(allowed_root({"VIRELANT"}));
  EXPECT_TRUE(allowed_root({"Virelant", "downloads"}));
  EXPECT_EQ((RequestTarget{SubfolderTarget{{"Docs", "x"}, {}}}.label()), "~/Docs/x");
  EXPECT_EQ((RequestTarget{Location::VireLant}.label()), "Virelant Downloads");
}

}  // namespace
}  // namespace virelant::download_permissions
