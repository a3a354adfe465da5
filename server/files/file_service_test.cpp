/*
 * Runs the Files API operations against a real temporary home folder and checks results, error
 * kinds and what is left on disk. The fixture gives a test a fresh home with a Documents folder
 * and a service rooted there; a test lays out its tree directly on the file system, calls the
 * service, then reads the disk back without going through the service. Because those read-backs
 * apply no visibility policy, they reveal hidden or leftover entries that a listing would not
 * show. Within a test, later steps often build on the tree that earlier steps changed, so their
 * order matters.
 */
#include "server/files/file_service.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/files.hpp"

namespace virelant::files {
namespace {

namespace fs = std::filesystem;
using Kind = FileDomainError::Kind;

const FileRoot kServiceHome(FileRoot::Id::Home);
const FileRoot kServiceDocuments(FileRoot::Id::Documents);

// Unwraps the result with value(), so a component list that create() refuses ends the test here
// instead of reaching the service.
SafeRelativePath path_of(std::vector<std::string> c) {
  return SafeRelativePath::create(std::move(c)).value();
}

class FileServiceTest : public ::testing::Test {
 protected:
  FileServiceTest() : service(tmp.path(), RootVisibilityPolicy{}) {
    fs::create_directories(tmp / "Documents");
  }
  void write(const fs::path& rel, std::string_view text = "x") { testkit::write_file(tmp / rel, text); }
  // Looks at the entry itself, so a link whose target is missing still counts as existing.
  bool exists(const fs::path& rel) const { return fs::exists(fs::symlink_status(tmp / rel)); }
  // Unfiltered names of one folder, dot files included, which is what lets the copy tests prove
  // that no scratch folder stays behind. Sorted because directory iteration has no defined order.
  std::vector<std::string> names(const fs::path& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp / rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before service: members are initialised in declaration order, and service
  // takes its home from tmp.path().
  testkit::TempDir tmp;
  FileService service;
};

TEST_F(FileServiceTest, RootsAreOpenedWithoutFollowingLinks) {
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "Desktop");
  // The link is refused although its target lies inside the same home folder; a root that simply
  // does not exist gives NotFound instead.
  EXPECT_EQ(service.open_directory(FileRoot(FileRoot::Id::Desktop), {}).error().kind(), Kind::SymlinkEscapes);
  EXPECT_EQ(service.open_directory(FileRoot(FileRoot::Id::Movies), {}).error().kind(), Kind::NotFound);
  EXPECT_TRUE(service.open_directory(kServiceDocuments, {}));

  // A home folder reached through a link works: links in its own path are resolved.
  fs::create_directory_symlink(tmp.path(), tmp / "Documents/home-link");
  const FileService linked(tmp / "Documents/home-link", RootVisibilityPolicy{});
  EXPECT_TRUE(linked.open_directory(kServiceDocuments, {}));

  const FileService homeless(std::nullopt, RootVisibilityPolicy{});
  for (const auto root : FileRoot::all())
    EXPECT_EQ(homeless.open_directory(root, {}).error().kind(), Kind::UnknownRoot);

  fs::create_directories(tmp / "Documents/Library/x");
  fs::create_directories(tmp / "Documents/.git");
  // The disk has "Library" but the request says "library": NotVisible shows that the policy
  // ignores case, and that a hidden folder also closes the ordinary "x" below it.
  EXPECT_EQ(service.open_directory(kServiceDocuments, path_of({"library", "x"})).error().kind(),
            Kind::NotVisible);
  EXPECT_EQ(service.entry_at(kServiceDocuments, path_of({".git"})).error().kind(), Kind::NotVisible);
  write("Documents/file");
  EXPECT_EQ(service.list(kServiceDocuments, path_of({"file"})).error().kind(), Kind::NotADirectory);
}

TEST_F(FileServiceTest, ListingFiltersAndSorts) {
  fs::create_directories(tmp / "Documents/b");
  fs::create_directories(tmp / "Documents/A");
  fs::create_directories(tmp / "Documents/Library");
  fs::create_directories(tmp / "Documents/.hidden");
  write("Documents/a.txt");
  write("Documents/B.txt");
  write("Documents/b.txt");
  write("Documents/THUMBS.DB");
  write("Documents/\xc3\x89t\xc3\xa9");  // "Été": lower case "été" sorts after ASCII
  write("Documents/\xc3\xa9ta");         // "éta"
  fs::create_symlink("a.txt", tmp / "Documents/0link");
  auto listed = service.list(kServiceDocuments, {});
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& e : *listed) order.push_back(e.name);
  // "B.txt" and "b.txt" share the lower-case key "b.txt", so the names decide: B (0x42) comes
  // before b (0x62). "éta" precedes "été" because a (0x61) is less than the first byte of é
  // (0xc3). "0link" would lead by name but comes last because links follow files. Library, .hidden
  // and THUMBS.DB are left out.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "b", "a.txt", "B.txt", "b.txt", "\xc3\xa9ta",
                                             "\xc3\x89t\xc3\xa9", "0link"}));
  EXPECT_EQ(listed->back().kind, EntryKind::Symlink);
  EXPECT_TRUE(listed->back().selectable);
  // The first entry is folder "A"; folders report size 0 rather than the size in their status.
  EXPECT_EQ(listed->front().size, 0u);
}

TEST_F(FileServiceTest, SortUsesFullUnicodeLowerCase) {
  // "İ" lower-cases to "i" and a combining dot, so it sorts among the "i"s, before "z".
  std::vector<FileEntry> entries;
  for (const char* n : {"z", "\xc4\xb0x", "ia", "iz"}) entries.push_back({n, EntryKind::File, 0, {}, true});
  sort_entries(entries);
  // The key of "İx" begins 69 cc 87, that of "iz" 69 7a; bytes are compared, so the combining dot
  // puts it after "iz".
  EXPECT_EQ(entries[0].name, "ia");
  EXPECT_EQ(entries[1].name, "iz");
  EXPECT_EQ(entries[2].name, "\xc4\xb0x");
  EXPECT_EQ(entries[3].name, "z");
}

TEST_F(FileServiceTest, EntriesDescribeTheItemItself) {
  write("Documents/f", "12345");
  fs::create_symlink("/nonexistent/target", tmp / "Documents/l");
  const std::string sock_path = (tmp / "Documents/s").string();
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less keeps room for the final NUL, which the zeroed addr supplies. A very long
  // temporary path stops the test here, before the copy could overrun sun_path.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto f = service.entry_at(kServiceDocuments, path_of({"f"}));
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->kind, EntryKind::File);
  auto l = service.entry_at(kServiceDocuments, path_of({"l"}));
  EXPECT_EQ(l->kind, EntryKind::Symlink);
  // A link's size is the length of its target text, 19 bytes here; the target does not exist, so
  // following the link could not give a result.
  EXPECT_EQ(l->size, std::string("/nonexistent/target").size());
  auto s = service.entry_at(kServiceDocuments, path_of({"s"}));
  // EntryKind has no value for a socket, so it appears as File and only selectable tells it apart;
  // the delete below is refused for the same entry.
  EXPECT_EQ(s->kind, EntryKind::File);
  EXPECT_FALSE(s->selectable);
  auto root = service.entry_at(kServiceHome, {});
  // A root has no path component to be named after, so its entry carries the root's name, not that
  // of the temporary folder.
  EXPECT_EQ(root->name, "Home");
  EXPECT_EQ(root->kind, EntryKind::Directory);
  EXPECT_EQ(service.delete_entry(kServiceDocuments, path_of({"s"})).error().display(),
            "invalid path: unsupported filesystem entry");
  ::close(sock);
}

TEST_F(FileServiceTest, ChangesRefuseTheRootAndNeverOverwrite) {
  fs::create_directories(tmp / "Documents/dir/sub");
  write("Documents/a", "A");
  write("Documents/dir/a", "other");
  EXPECT_EQ(service.delete_entry(kServiceDocuments, {}).error().kind(), Kind::RootImmutable);
  EXPECT_EQ(service.rename_entry(kServiceDocuments, {}, "x").error().kind(), Kind::RootImmutable);
  EXPECT_EQ(service.copy_entry(kServiceDocuments, {}, path_of({"dir"})).error().kind(), Kind::RootImmutable);
  EXPECT_EQ(service.move_entry(kServiceDocuments, {}, path_of({"dir"})).error().kind(), Kind::RootImmutable);

  // The item itself already holds the name, so renaming it to its current name is a conflict, not
  // a silent success.
  EXPECT_EQ(service.rename_entry(kServiceDocuments, path_of({"a"}), "a").error().kind(), Kind::AlreadyExists);
  EXPECT_EQ(service.rename_entry(kServiceDocuments, path_of({"a"}), "Thumbs.db").error().kind(),
            Kind::NotVisible);
  EXPECT_EQ(service.rename_entry(kServiceDocuments, path_of({"a"}), "x/y").error().kind(), Kind::InvalidPath);
  EXPECT_EQ(service.move_entry(kServiceDocuments, path_of({"a"}), path_of({"dir"})).error().kind(),
            Kind::AlreadyExists);
  EXPECT_EQ(testkit::read_file(tmp / "Documents/dir/a").value(), "other");
  // A copy into the item's own folder would need the same name twice and fails, whereas a move
  // there succeeds, as shown further down.
  EXPECT_EQ(service.copy_entry(kServiceDocuments, path_of({"a"}), {}).error().kind(), Kind::AlreadyExists);
  EXPECT_EQ(service.move_entry(kServiceDocuments, path_of({"dir"}), path_of({"dir", "sub"})).error().kind(),
            Kind::IntoSelf);
  EXPECT_EQ(service.copy_entry(kServiceDocuments, path_of({"dir"}), path_of({"dir"})).error().kind(),
            Kind::IntoSelf);
  EXPECT_EQ(service.create_folder(kServiceDocuments, {}, "dir").error().kind(), Kind::AlreadyExists);

  // A move into the item's own folder succeeds and changes nothing.
  auto same = service.move_entry(kServiceDocuments, path_of({"dir", "a"}), path_of({"dir"}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->action(), "moved item");
  EXPECT_EQ(names("Documents/dir"), (std::vector<std::string>{"a", "sub"}));

  auto renamed = service.rename_entry(kServiceDocuments, path_of({"dir"}), "folder");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->action(), "renamed folder");
  // Uses the name "folder" from the rename just above; the delete that follows then has to remove
  // a tree with contents, not an empty folder.
  auto moved = service.move_entry(kServiceDocuments, path_of({"a"}), path_of({"folder", "sub"}));
  ASSERT_TRUE(moved);
  EXPECT_EQ(testkit::read_file(tmp / "Documents/folder/sub/a").value(), "A");
  auto deleted = service.delete_entry(kServiceDocuments, path_of({"folder"}));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->action(), "deleted folder");
  EXPECT_FALSE(exists("Documents/folder"));
}

TEST_F(FileServiceTest, CopiesFilesLinksAndVisibleEntries) {
  fs::create_directories(tmp / "Documents/src/inner/.git");
  write("Documents/src/inner/data", "payload");
  write("Documents/src/desktop.ini");
  write("Documents/src/.DS_Store");
  fs::create_directories(tmp / "Documents/src/library");
  fs::create_symlink("/etc/passwd", tmp / "Documents/src/outside");
  ::chmod((tmp / "Documents/src/inner/data").c_str(), 0640);
  fs::create_directories(tmp / "Documents/dest");

  auto copied = service.copy_entry(kServiceDocuments, path_of({"src"}), path_of({"dest"}));
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->action(), "copied folder");
  // desktop.ini, .DS_Store and the lower-case "library" are dropped from the copy, and .git one
  // level further down, so the policy applies at each depth.
  EXPECT_EQ(names("Documents/dest/src"), (std::vector<std::string>{"inner", "outside"}));
  EXPECT_EQ(names("Documents/dest/src/inner"), (std::vector<std::string>{"data"}));
  EXPECT_EQ(testkit::read_file(tmp / "Documents/dest/src/inner/data").value(), "payload");
  // 0640 means owner read and write, group read: the source file's mode is carried over to the
  // copy.
  EXPECT_EQ(fs::status(tmp / "Documents/dest/src/inner/data").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(tmp / "Documents/dest/src/outside"));
  // The link is recreated with its target text unchanged; nothing is read from the file it points
  // to.
  EXPECT_EQ(fs::read_symlink(tmp / "Documents/dest/src/outside"), "/etc/passwd");
  EXPECT_EQ(names("Documents/dest"), (std::vector<std::string>{"src"}));
}

TEST_F(FileServiceTest, AFailedCopyLeavesNothingBehind) {
  fs::create_directories(tmp / "Documents/dest");
  // A named pipe deep inside.
  fs::create_directories(tmp / "Documents/withpipe/a");
  write("Documents/withpipe/a/file");
  ASSERT_EQ(::mkfifo((tmp / "Documents/withpipe/a/pipe").c_str(), 0600), 0);
  auto piped = service.copy_entry(kServiceDocuments, path_of({"withpipe"}), path_of({"dest"}));
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().display(), "invalid path: unsupported filesystem entry");
  // Since hidden names are listed too, an empty result means that neither a partial copy nor a
  // scratch folder remains.
  EXPECT_TRUE(names("Documents/dest").empty());

  // 70 levels: entries 64 levels below the item are too deep.
  fs::path deep = tmp / "Documents/deep";
  // "deep" itself is depth 0 and the nested folders are depths 1 to 70, so the copy gives up at
  // the 64th; the later tree ends at depth 63 and passes.
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  auto too_deep = service.copy_entry(kServiceDocuments, path_of({"deep"}), path_of({"dest"}));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().display(), "invalid path: copy tree is too deep");
  EXPECT_TRUE(names("Documents/dest").empty());

  // 63 levels below the item still copy.
  fs::path ok = tmp / "Documents/ok";
  for (int i = 0; i < 63; ++i) ok /= "d";
  fs::create_directories(ok);
  EXPECT_TRUE(service.copy_entry(kServiceDocuments, path_of({"ok"}), path_of({"dest"})));

  // Passes for the very tree whose copy just failed: preflight does not report excessive depth, so
  // a copy can still fail after it.
  EXPECT_TRUE(
      service.preflight_transfer_entry(kServiceDocuments, path_of({"deep"}), path_of({"dest"}), false));
  // Depends on the successful copy above, which put "ok" into dest.
  EXPECT_EQ(service.preflight_transfer_entry(kServiceDocuments, path_of({"ok"}), path_of({"dest"}), false)
                .error()
                .kind(),
            Kind::AlreadyExists);
  // The item already lies in dest; as a move this changes nothing and is accepted.
  EXPECT_TRUE(
      service.preflight_transfer_entry(kServiceDocuments, path_of({"dest", "ok"}), path_of({"dest"}), true));
}

}  // namespace
}  // namespace virelant::files
