/*
 * Runs the folder choice, the listing and the stream against real directories in a temporary home.
 * Each fixture test gets a fresh home with the built-in folder in it; sources() builds the object
 * on that home, and put_permissions() writes the record its store reads. Most records are passed
 * to active() directly, so a test needs the file only where the code reads the store by itself.
 * The plain tests check paths, digests and texts without a folder.
 */
#include "server/files/downloads/download_sources.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "server/files/downloads/downloads_api.hpp"
#include "server/files/downloads/revalidating_stream.hpp"
#include "shared/base/sha256.hpp"
#include "tests/support/scoped_env.hpp"

namespace virelant::downloads {
namespace {

namespace fs = std::filesystem;

class DownloadSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes over the X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/virelant-sources-XXXXXX";
    // Made canonical because /tmp may itself be a link, and from_env also resolves its home.
    home_ = fs::canonical(::mkdtemp(tmpl));
    fs::create_directories(home_ / "Virelant/downloads");
  }
  void TearDown() override { fs::remove_all(home_); }

  std::shared_ptr<const DownloadSources> sources(std::optional<Components> override_root = std::nullopt,
                                                 bool builtin_enabled = true) {
    auto store = PermissionStore::for_source(home_ / "cfg" / "download-source-t.json");
    return std::make_shared<const DownloadSources>(store, home_, std::move(override_root),
                                                   Components{"Virelant", "downloads"}, builtin_enabled);
  }
  // The store is built from download-source-t.json, but the record is a second file beside it with
  // "-permissions" in its name. The inner block closes the stream, so the text is written out
  // before the mode is set and the next read happens.
  void put_permissions(const std::string& text) {
    fs::create_directories(home_ / "cfg");
    const auto path = home_ / "cfg" / "download-source-t-permissions.json";
    { std::ofstream(path) << text; }
    ::chmod(path.c_str(), 0600);
  }

  fs::path home_;
};

TEST_F(DownloadSourcesTest, RevisionFollowsTheFolder) {
  auto s = sources();
  // An empty record holds no grant and no revocation, so the built-in folder serves as the
  // fallback.
  auto folder = s->active({});
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->label(), "~/Virelant/downloads");
  auto first = s->open_active(*folder);
  ASSERT_TRUE(first);
  // The revision is computed from the folder's identity, so opening the same folder twice gives
  // the same value.
  EXPECT_EQ(s->open_active(*folder)->revision, first->revision);
  EXPECT_TRUE(s->open_revision(first->revision));
  // Kept elsewhere, so its inode cannot be reused by the new folder.
  fs::rename(home_ / "Virelant/downloads", home_ / "old");
  // Path and permissions are as before and only the inode is new. That alone has to change the
  // revision.
  fs::create_directory(home_ / "Virelant/downloads");
  auto changed = s->open_revision(first->revision);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), DownloadError::SourceChanged);
}

TEST_F(DownloadSourcesTest, LinksAndRevocationsCloseTheFolder) {
  auto s = sources();
  fs::rename(home_ / "Virelant", home_ / "elsewhere");
  // The path still leads to the same folder, but now through a link. active() accepts it because
  // it only looks at names; the walk in open_active() is what stops.
  fs::create_directory_symlink(home_ / "elsewhere", home_ / "Virelant");
  auto folder = s->active({});
  ASSERT_TRUE(folder);
  auto opened = s->open_active(*folder);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), DownloadError::SourceUnavailable);

  Permissions revoked;
  revoked.builtin_revoked = true;
  EXPECT_EQ(s->active(revoked).error(), DownloadError::SourceRevoked);
  // The variable's folder serves once the built-in one is switched off.
  auto with_override = sources(Components{"Docs"}, false);
  EXPECT_EQ(with_override->active(revoked)->label(), "~/Docs");
  // With the built-in folder off, builtin_revoked does not touch the variable's folder;
  // legacy_revoked is the flag that closes it.
  revoked.legacy_revoked = true;
  EXPECT_EQ(with_override->active(revoked).error(), DownloadError::SourceRevoked);
}

using testkit::ScopedEnv;

TEST_F(DownloadSourcesTest, FromEnvCreatesTheBuiltInFolderOrServesTheVariablesFolder) {
  // The fixture made this folder, so it has to go before the test can show that from_env creates
  // it.
  fs::remove_all(home_ / "Virelant");
  const ScopedEnv home("HOME", home_.string());
  {
    const ScopedEnv dir("VIRELANT_DOWNLOAD_DIR", "");  // empty counts as unset
    const auto s = DownloadSources::from_env("t", home_ / "cfg");
    EXPECT_TRUE(fs::is_directory(home_ / "Virelant/downloads"));
    const auto folder = s.active({});
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->label(), "~/Virelant/downloads");
    EXPECT_TRUE(s.open_active(*folder));
  }
  // A product folder that holds "Downloads" decides the letter case.
  fs::remove_all(home_ / "Virelant");
  fs::create_directories(home_ / "Virelant/Downloads");
  {
    const ScopedEnv dir("VIRELANT_DOWNLOAD_DIR", std::nullopt);
    EXPECT_EQ(DownloadSources::from_env("t", home_ / "cfg").active({})->label(), "~/Virelant/Downloads");
  }
  fs::remove_all(home_ / "Virelant");
  fs::create_directories(home_ / "Docs/in");
  {
    const ScopedEnv dir("VIRELANT_DOWNLOAD_DIR", (home_ / "Docs/in").string());
    const auto s = DownloadSources::from_env("t", home_ / "cfg");
    EXPECT_EQ(s.active({})->label(), "~/Docs/in");
    // Serving the variable's folder must not create the built-in one as a side effect.
    EXPECT_FALSE(fs::exists(home_ / "Virelant"));
  }
  // Outside the home folder, the home folder itself or a hidden folder:
  // no folder serves at all, not even the built-in one.
  for (const std::string& value : {std::string("/srv/files"), home_.string(), (home_ / ".cfg").string()}) {
    SCOPED_TRACE(value);
    const ScopedEnv dir("VIRELANT_DOWNLOAD_DIR", value);
    // The refused value leaves no override and also switches the built-in folder off, so no
    // fallback remains and active() reports a revoked source.
    EXPECT_EQ(DownloadSources::from_env("t", home_ / "cfg").active({}).error(), DownloadError::SourceRevoked);
  }
}

TEST_F(DownloadSourcesTest, AGrantServesOnlyTheFolderItNamed) {
  fs::create_directories(home_ / "Docs");
  auto s = sources();
  auto home_dir = Directory::open_absolute(home_.string());
  ASSERT_TRUE(home_dir);
  auto identity = directory_identity(home_dir->child("Docs").value());
  ASSERT_TRUE(identity);
  // The same numbers the desktop records from the folder's stat().
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "Docs").c_str(), &st), 0);
  // struct stat has no birth time on Linux, so it is handed over separately; device and inode are
  // what this compares.
  EXPECT_EQ(DirectoryIdentity::from_metadata(st, identity->created), *identity);
  Permissions record;
  const auto grant_id = base::new_uuid_v7();
  record.active = download_permissions::Grant{grant_id, {"Docs"}, *identity};
  auto folder = s->active(record);
  ASSERT_TRUE(folder);
  auto opened = s->open_active(*folder);
  ASSERT_TRUE(opened);
  // A grant's own id is the revision, not a digest of the folder.
  EXPECT_EQ(opened->revision, grant_id);
  // Deleted and created again at the same path: another folder.
  fs::rename(home_ / "Docs", home_ / "kept");
  fs::create_directories(home_ / "Docs");
  // The folder chosen earlier is used again on purpose: its path opens, but the recorded identity
  // no longer matches. The old folder is only renamed, so its inode stays taken.
  EXPECT_EQ(s->open_active(*folder).error(), DownloadError::SourceUnavailable);
}

TEST_F(DownloadSourcesTest, ListingShowsPlainEntriesInLowerCaseOrder) {
  const auto dir = home_ / "Virelant/downloads";
  for (const char* name : {"b.txt", "A.txt", ".hidden", "Thumbs.db", "c.txt"})
    std::ofstream(dir / name) << name;
  // The second name raises the link count of c.txt to 2, which keeps it out of the list although
  // it is a regular file.
  fs::create_hard_link(dir / "c.txt", home_ / "second-link");
  fs::create_symlink(dir / "A.txt", dir / "link.txt");
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "Library");
  fs::create_directory_symlink(dir / "sub", dir / "sub-link");
  // A pipe is neither a regular file nor a folder, so it must show up in neither list.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto opened = Directory::open_absolute(dir.string());
  ASSERT_TRUE(opened);
  auto names_of = [&](ListKind kind) {
    std::vector<std::string> out;
    auto listed = list_names(*opened, kind);
    // A failed listing comes back empty and so fails the comparisons below.
    if (!listed) return out;
    for (const auto& entry : *listed) out.push_back(entry.name);
    return out;
  };
  // Of the ten entries only two files remain: the hidden name, Thumbs.db, the twice-linked file,
  // the link and the pipe are dropped.
  EXPECT_EQ(names_of(ListKind::Files), (std::vector<std::string>{"A.txt", "b.txt"}));
  EXPECT_EQ(names_of(ListKind::Folders), (std::vector<std::string>{"sub"}));
  // LIBRARY is refused as Library is, so reserved names are compared without regard to case.
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "LIBRARY", "desktop.ini", "a\x01"}) {
    EXPECT_FALSE(validate_name(bad)) << bad;
  }
  EXPECT_TRUE(validate_name("résumé 2024.pdf"));
}

TEST(DownloadSourcePaths, RelativeRootAndRevisionText) {
  struct Case {
    const char* home;
    const char* folder;
    std::optional<Components> expected;
  };
  // /home/uu/Docs begins with the text /home/u but is not below that folder, so whole components
  // must be compared. The home folder itself, the product folder directly below it, a step through
  // "..", a hidden name and a relative home give nothing.
  const Case cases[] = {
      {"/home/u", "/home/u/Docs/x", Components{"Docs", "x"}},
      {"/home/u/", "/home/u/Docs", Components{"Docs"}},
      {"/home/u", "/home/u", std::nullopt},
      {"/home/u", "/home/u/Virelant", std::nullopt},
      {"/home/u", "/home/u/../x", std::nullopt},
      {"/home/u", "/home/u/.cfg", std::nullopt},
      {"/home/u", "/home/uu/Docs", std::nullopt},
      {"/home/u", "/srv/Docs", std::nullopt},
      {"home/u", "home/u/Docs", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_permissions::relative_root(c.home, c.folder), c.expected) << c.folder;

  // The digest input is the compact text ["Virelant","downloads"] and the identity object.
  const DirectoryIdentity identity{1, 2, std::nullopt};
  const auto revision = computed_revision({"Virelant", "downloads"}, identity);
  const auto digest = base::sha256(R"([["Virelant","downloads"],{"device":1,"inode":2,"created":null}])");
  // The range is that of the revision, so only the first 16 of the digest's 32 bytes are compared.
  EXPECT_TRUE(std::equal(revision.bytes.begin(), revision.bytes.end(), digest.begin()));
}

TEST(DownloadNames, ModifiedTextAndContentTypes) {
  const auto now = std::chrono::system_clock::now();
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Ages are counted back from the same now that is passed on, so a slow run cannot push 3599
  // seconds over to an hour.
  const auto ago = [&](std::int64_t secs) { return files::safe_fs::platform::Timestamp{now_secs - secs, 0}; };
  EXPECT_EQ(modified_text(ago(30), now), "just now");
  EXPECT_EQ(modified_text(ago(90), now), "1m ago");
  // 3599 / 60 is 59 with the rest dropped; ages are cut down and not rounded.
  EXPECT_EQ(modified_text(ago(3599), now), "59m ago");
  EXPECT_EQ(modified_text(ago(7200), now), "2h ago");
  EXPECT_EQ(modified_text(ago(3 * 86400), now), "3d ago");
  EXPECT_EQ(modified_text(ago(-5), now), "unknown");
  EXPECT_EQ(modified_text(std::nullopt, now), "unknown");
  // The age is now plus 2^63 seconds, too large for a signed 64-bit number, so the expected value
  // is worked out in unsigned arithmetic, where it fits.
  EXPECT_EQ(
      modified_text(files::safe_fs::platform::Timestamp{INT64_MIN, 0}, now),
      std::to_string((static_cast<std::uint64_t>(now_secs) - static_cast<std::uint64_t>(INT64_MIN)) / 86400) +
          "d ago");
  // sh and dll are not in the general type table, so the download folder must know types beyond
  // it; gz gives the same type in both.
  EXPECT_EQ(download_folder_content_type("notes.sh"), "application/x-sh");
  EXPECT_EQ(download_folder_content_type("LIB.DLL"), "application/x-msdownload");
  EXPECT_EQ(download_folder_content_type(".sh"), "application/octet-stream");
  EXPECT_EQ(download_folder_content_type("a.tar.gz"), "application/gzip");
  EXPECT_EQ(download_folder_content_type("README"), "application/octet-stream");
}

TEST_F(DownloadSourcesTest, StreamStopsAtTheNextChunkOnceTheOwnerRevokes) {
  auto s = sources();
  const auto file = home_ / "Virelant/downloads/big.bin";
  { std::ofstream(file) << std::string(10, 'x'); }
  auto opened = s->open_revision(s->open_active(*s->active({}))->revision);
  ASSERT_TRUE(opened);
  // Ten bytes in chunks of four need three reads, so a revocation after the first one falls in the
  // middle of the file.
  RevalidatingStream stream(std::move(opened->dir.open_file("big.bin").value().fd), 4, s, opened->revision);
  boost::asio::io_context io;
  auto next = [&] {
    auto f = boost::asio::co_spawn(io, stream.next_chunk(), boost::asio::use_future);
    // run() leaves the context stopped once its work is done, so without restart() the second call
    // would return at once and get() would wait forever.
    io.restart();
    io.run();
    return f.get();
  };
  EXPECT_EQ(next().value(), "xxxx");
  // Changes only the file on disk. The stream notices because it reads the store again before
  // handing out the next chunk.
  put_permissions(R"({"active":"revoked","builtin_revoked":true})");
  auto cut = next();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Download source changed or became unavailable");
  // Once cut, the stream stays closed and does not go on with the remaining bytes.
  EXPECT_FALSE(next());
}

}  // namespace
}  // namespace virelant::downloads
