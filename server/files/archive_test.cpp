// Archive plans and the ZIP files written from them, read back byte by byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "server/files/archive_download.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process_status.hpp"

namespace virelant::files {
namespace {

namespace fs = std::filesystem;
using Kind = FileDomainError::Kind;

// Plans real folders, writes the archives and compares what is read back with what was laid out on
// disk. A small reader parses the finished file by itself, checking record signatures on its way,
// so the writer is not judged by its own code. The fixture gives each test a home and a temporary
// folder of its own, and a leftover archive shows up as a file in the latter. Several tests change
// the disk between planning and writing, because a plan holds handles and names but no open files.
const FileRoot kHome(FileRoot::Id::Home);
const FileRoot kDocuments(FileRoot::Id::Documents);

SafeRelativePath P(std::vector<std::string> c) { return SafeRelativePath::create(std::move(c)).value(); }

// A plan's names carry no trailing slash, so one is added for folders; the lists then look like
// the names stored in the archive.
std::vector<std::string> names_of(const ArchivePlan& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan) out.push_back(e.archive_name + (e.kind == EntryKind::Directory ? "/" : ""));
  return out;
}

// What the central directory and end records of an archive say.
struct ZipEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t attributes = 0;
  std::uint64_t offset = 0;
  std::string data;
};

struct ZipContents {
  std::vector<ZipEntry> entries;
  bool zip64 = false;
};

// Reads `n` bytes as a little-endian number, last byte first: the bytes 50 4b give 0x4b50. The
// cast to unsigned keeps a byte such as 0xa6 from filling the upper bits with ones, and at()
// throws when a record runs past the end.
std::uint64_t le(const std::string& s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// Goes from the end record to the central directory and from each entry there to its local header,
// as ordinary readers do. It expects an archive without a closing comment and with stored data,
// and does not read ZIP64 extra fields, so sizes and offsets have to fit 32 bits.
ZipContents read_zip(const std::string& zip) {
  ZipContents out;
  // Without a comment the end record is exactly the last 22 bytes.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le(zip, end, 4), 0x06054b50u);
  std::uint64_t count = le(zip, end + 10, 2);
  std::uint64_t directory = le(zip, end + 16, 4);
  // The ZIP64 locator takes the 20 bytes before the plain end record and holds the position of the
  // ZIP64 end record at offset 8. Count and directory position are then taken from there, since
  // the plain record has only 16 bits for the count.
  if (end >= 20 && le(zip, end - 20, 4) == 0x07064b50u) {
    out.zip64 = true;
    const std::size_t record = le(zip, end - 20 + 8, 8);
    EXPECT_EQ(le(zip, record, 4), 0x06064b50u);
    count = le(zip, record + 32, 8);
    directory = le(zip, record + 48, 8);
  }
  std::size_t at = directory;
  for (std::uint64_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    ZipEntry e;
    e.made_by = le(zip, at + 4, 2);
    e.flags = le(zip, at + 8, 2);
    e.method = le(zip, at + 10, 2);
    e.time = le(zip, at + 12, 2);
    e.date = le(zip, at + 14, 2);
    e.crc = le(zip, at + 16, 4);
    // This is the uncompressed size. It also serves as the length of the data below because stored
    // entries have the same size in both forms.
    e.size = le(zip, at + 24, 4);
    const std::size_t name_len = le(zip, at + 28, 2);
    const std::size_t extra_len = le(zip, at + 30, 2);
    const std::size_t comment_len = le(zip, at + 32, 2);
    e.attributes = le(zip, at + 38, 4);
    e.offset = le(zip, at + 42, 4);
    e.name = zip.substr(at + 46, name_len);
    const std::size_t local = e.offset;
    EXPECT_EQ(le(zip, local, 4), 0x04034b50u);
    EXPECT_EQ(le(zip, local + 6, 2), e.flags);
    EXPECT_EQ(le(zip, local + 14, 4), e.crc);
    // The lengths come from the local header, as its extra field may differ from the one in the
    // central directory. With the name "a.txt" and no extra field the data starts 35 bytes after
    // the header's first byte.
    const std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    e.data = zip.substr(data, e.size);
    out.entries.push_back(std::move(e));
    // A central record is 46 fixed bytes and three variable parts: for the name "F/" and nothing
    // else the next one starts 48 bytes on. A wrong length shows up as a bad signature in the next
    // round.
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// pread with an offset of its own starts at the first byte wherever the writer left the
// descriptor's position, and does not move it.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

// Lets a test use an outside program only where the shell finds it, so a machine without it still
// passes.
bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Members are initialised in the order they are declared and before the constructor's body:
// `saved_tmp` therefore sees TMPDIR as it was, and `service` gets a `home` that already exists.
// The destructor's body puts the variable back before the folders themselves are dropped.
class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() : service(home.path(), RootVisibilityPolicy{}) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    fs::create_directories(home / "Documents");
  }
  ~ArchiveTest() override {
    if (saved_tmp) {
      ::setenv("TMPDIR", saved_tmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // The assertion leaves only this helper when it fails; the calling test records the failure and
  // goes on.
  void write(const fs::path& rel, std::string_view text = "x") {
    ASSERT_TRUE(testkit::write_file(home / rel, text));
  }
  bool tmp_empty() const { return fs::is_empty(tmp.path()); }

  std::optional<std::string> saved_tmp = [] {
    const char* v = std::getenv("TMPDIR");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  testkit::TempDir home{"virelant-archive-home"};
  testkit::TempDir tmp{"virelant-archive-tmp"};
  FileService service;
};

TEST_F(ArchiveTest, FolderPlanIsDepthFirstWithSubfoldersBeforeFilesAndLeavesOutHiddenAndLinks) {
  write("Documents/F/b/x");
  write("Documents/F/c.txt");
  write("Documents/F/A.txt");
  write("Documents/F/.hidden");
  write("Documents/F/Thumbs.db");
  write("Documents/F/b/Library/secret");
  fs::create_directories(home / "Documents/F/.git");
  fs::create_symlink("A.txt", home / "Documents/F/link");
  fs::create_directory_symlink(home / "Documents", home / "Documents/F/dirlink");
  ASSERT_EQ(::mkfifo((home / "Documents/F/pipe").c_str(), 0600), 0);

  auto plan = service.build_archive_plan(kDocuments, P({"F"}));
  ASSERT_TRUE(plan) << plan.error().display();
  // Folder "b" comes first, then the files with "A.txt" before "c.txt". "Library" is left out one
  // level down as well, so exclusion applies at every depth, and the two links and the pipe add
  // nothing.
  EXPECT_EQ(names_of(*plan), (std::vector<std::string>{"F/", "F/b/", "F/b/x", "F/A.txt", "F/c.txt"}));
  // Every file of a folder plan opens through the plan's top handle.
  const auto& x = (*plan)[2];
  ASSERT_TRUE(x.source);
  EXPECT_EQ(x.source->components, std::vector<std::string>{"b"});
  // Compares the shared pointers themselves: "F/b/x" and "F/A.txt" hold the very same handle and
  // differ only in their components.
  EXPECT_EQ(x.source->handle, (*plan)[3].source->handle);

  auto top = service.build_archive_plan(kHome, {});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->front().archive_name, "Home");
}

TEST(ArchiveNames, BackslashBecomesUnderscoreWithoutMeetingAnotherName) {
  // In the fourth case "a\b" turns into "a_b", which is taken, as is "a_b (1)", so it ends as "a_b
  // (2)". "a\b (1)" turns into "a_b (1)", also taken, and gets a number of its own: "a_b (1) (1)".
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"a.txt", "notes\\2024.txt"}, {"a.txt", "notes_2024.txt"}},
      {{"\\lead", "trail\\", "\\"}, {"_lead", "trail_", "_"}},
      // A changed name never takes a name that the folder holds or that
      // another changed name took, whatever the order.
      {{"a\\b.txt", "a_b.txt"}, {"a_b (1).txt", "a_b.txt"}},
      {{"a\\b", "a_b", "a_b (1)", "a\\b (1)"}, {"a_b (2)", "a_b", "a_b (1)", "a_b (1) (1)"}},
      {{"x\\y.txt", "x_y.txt", "x\\y.txt"}, {"x_y (1).txt", "x_y.txt", "x_y (2).txt"}},
      {{"same", "same"}, {"same", "same"}},
  };
  for (const auto& [names, expected] : cases) EXPECT_EQ(archive_names(names), expected);
}

// Linux allows a backslash in a file name, but Windows takes it for a folder separator, so an
// unchanged name could unpack there as a folder with a file in it.
TEST_F(ArchiveTest, BackslashNamesUnpackAsOneFileEach) {
  write("Documents/F\\1/a.txt", "a");
  write("Documents/F\\1/notes\\2024.txt", "n");
  write("Documents/F\\1/notes_2024.txt", "u");
  write("Documents/F\\1/sub\\dir/x", "x");
  write("Documents/top\\file.txt", "t");
  auto plan = service.build_archive_plan(kDocuments, P({"F\\1"}));
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(names_of(*plan), (std::vector<std::string>{"F_1/", "F_1/sub_dir/", "F_1/sub_dir/x", "F_1/a.txt",
                                                       "F_1/notes_2024 (1).txt", "F_1/notes_2024.txt"}));
  auto built = build_zip_from_plan(*plan, kFolderArchivePrefix);
  ASSERT_TRUE(built) << built.error().display();
  const auto zip = read_zip(read_all(built->file.fd()));
  ASSERT_EQ(zip.entries.size(), 6u);
  EXPECT_EQ(zip.entries[2].data, "x");
  // The renamed entry holds the text of "notes\2024.txt", and the next one that of
  // "notes_2024.txt": the source still opens by the name on disk, and the two files are not mixed
  // up.
  EXPECT_EQ(zip.entries[4].data, "n");
  EXPECT_EQ(zip.entries[5].data, "u");

  // Only an item's last component becomes its name in the archive, so "F_1" does not appear for a
  // folder selected from inside it.
  auto selection = service.build_selection_plan(kDocuments, {P({"top\\file.txt"}), P({"F\\1", "sub\\dir"})});
  ASSERT_TRUE(selection) << selection.error().display();
  EXPECT_EQ(names_of(*selection), (std::vector<std::string>{"top_file.txt", "sub_dir/", "sub_dir/x"}));
}

TEST_F(ArchiveTest, DepthAndEntryLimits) {
  // 63 folders below the archived one are archived whole; 64 are refused.
  auto chain = [&](const std::string& top, int depth) {
    fs::path p = home / "Documents" / top;
    for (int i = 0; i < depth; ++i) p /= "d";
    fs::create_directories(p);
    return p;
  };
  write(chain("ok", 63).lexically_relative(home.path()) / "deep.txt");
  // No file is needed for the refusal: the archived folder is walked at depth 0, and the 64th
  // folder below it at depth 64, one more than is allowed.
  chain("deep", 64);
  auto ok = service.build_archive_plan(kDocuments, P({"ok"}));
  ASSERT_TRUE(ok) << ok.error().display();
  // One entry for "ok", 63 for the folders below it and one for the file.
  EXPECT_EQ(ok->size(), 65u);
  EXPECT_TRUE(ok->back().archive_name.ends_with("/d/deep.txt"));
  auto deep = service.build_archive_plan(kDocuments, P({"deep"}));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), archive_limit());
  EXPECT_EQ(deep.error().display(), "filesystem error: archive traversal limit exceeded");
  EXPECT_EQ(deep.error().status(), 500);
}

TEST_F(ArchiveTest, SelectionPlanKeepsRequestOrderAndRefusesTheRoot) {
  write("Documents/one.txt");
  write("Documents/G/inner.txt");
  fs::create_symlink("one.txt", home / "Documents/link");
  // The link is selected by name, yet it yields neither an entry nor an error, and the items
  // around it keep their places.
  auto plan = service.build_selection_plan(kDocuments, {P({"one.txt"}), P({"link"}), P({"G"})});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(names_of(*plan), (std::vector<std::string>{"one.txt", "G/", "G/inner.txt"}));
  // One refused item fails the whole selection, even after a good one.
  auto root = service.build_selection_plan(kDocuments, {P({"one.txt"}), P({})});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), Kind::RootImmutable);
  // ".secret" was never created, so the answer shows that visibility is judged before the disk is
  // asked.
  auto hidden = service.build_selection_plan(kDocuments, {P({".secret"})});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind(), Kind::NotVisible);
}

std::size_t descriptors() { return testkit::open_descriptors(::getpid()).value_or(0); }

// Planned and written with at most 64 descriptors more than the test holds
// idle, whatever the selection names: every case but the small ones has more
// items than that limit allows descriptors.
TEST_F(ArchiveTest, SelectionsArchiveWithinAFewDescriptorsOfIdle) {
  // Planning has to succeed in every case; `fails` is the error expected from writing, and
  // `entries` is not looked at when it is set.
  struct Case {
    std::string label;
    std::vector<SafeRelativePath> paths;
    // Archive names (folders end in "/") with the files' contents.
    std::vector<std::pair<std::string, std::string>> entries;
    // What changes between planning and writing.
    std::function<void()> between = {};
    std::optional<Kind> fails = {};
  };
  const fs::path docs = home / "Documents";
  std::vector<Case> cases;
  {
    Case c{"1,500 files of one folder"};
    for (int i = 0; i < 1500; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      write("Documents/one/" + name, name);
      c.paths.push_back(P({"one", name}));
      c.entries.emplace_back(name, name);
    }
    cases.push_back(std::move(c));
  }
  {
    // More folders than the lowered limit leaves descriptors for, so a plan that held each of them
    // open would fail. Files of one folder stand together, which lets parent_of reuse the folder
    // it has just opened.
    Case c{"900 files of 300 folders"};
    for (int d = 0; d < 300; ++d) {
      for (int i = 0; i < 3; ++i) {
        const std::string folder = "d" + std::to_string(d);
        const std::string name = folder + "-" + std::to_string(i) + ".txt";
        write("Documents/many/" + folder + "/" + name, name);
        c.paths.push_back(P({"many", folder, name}));
        c.entries.emplace_back(name, name);
      }
    }
    cases.push_back(std::move(c));
  }
  {
    // Folders and files take turns under one parent. The first places go to "g0", then to
    // "folders" as the parent of "file0.txt", then to "g1", as long as there is room.
    Case c{"300 folders among files"};
    for (int d = 0; d < 300; ++d) {
      const std::string folder = "g" + std::to_string(d);
      const std::string file = "file" + std::to_string(d) + ".txt";
      write("Documents/folders/" + folder + "/sub/x", folder + "x");
      write("Documents/folders/" + folder + "/a.txt", folder + "a");
      write("Documents/folders/" + folder + "/.hidden");
      write("Documents/folders/" + folder + "/Thumbs.db");
      fs::create_symlink("a.txt", docs / "folders" / folder / "link");
      write("Documents/folders/" + file, file);
      c.paths.push_back(P({"folders", folder}));
      c.paths.push_back(P({"folders", file}));
      c.entries.insert(c.entries.end(), {{folder + "/", ""},
                                         {folder + "/sub/", ""},
                                         {folder + "/sub/x", folder + "x"},
                                         {folder + "/a.txt", folder + "a"},
                                         {file, file}});
    }
    fs::create_symlink("file0.txt", docs / "folders/link.txt");
    c.paths.push_back(P({"folders", "link.txt"}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"a file swapped for a link, in a kept folder"};
    write("Documents/swap/a.txt", "a");
    write("Documents/swap/b.txt", "b");
    c.paths = {P({"swap", "a.txt"}), P({"swap", "b.txt"})};
    // The function runs in the loop further down, after this block and its locals are gone. It may
    // therefore refer only to things declared outside the block, such as `docs`.
    c.between = [&] {
      fs::remove(docs / "swap/b.txt");
      fs::create_symlink("a.txt", docs / "swap/b.txt");
    };
    // The link leads to a harmless neighbour in the same folder and is refused all the same: what
    // counts is that the name is now a link, not where it points.
    c.fails = Kind::SymlinkEscapes;
    cases.push_back(std::move(c));
  }
  {
    Case c{"a file swapped for a link, in a folder past the kept ones"};
    // The bound is inclusive on purpose: each folder takes one place, so the indexes below
    // kMaxHeldSelectionFolders fill them all and the last folder has to be reached from the root's
    // folder.
    for (std::size_t d = 0; d <= kMaxHeldSelectionFolders; ++d) {
      const std::string name = "s" + std::to_string(d) + ".txt";
      write("Documents/spread/s" + std::to_string(d) + "/" + name, name);
      c.paths.push_back(P({"spread", "s" + std::to_string(d), name}));
    }
    c.between = [&] {
      const fs::path last = docs / "spread" / ("s" + std::to_string(kMaxHeldSelectionFolders));
      fs::remove(last / ("s" + std::to_string(kMaxHeldSelectionFolders) + ".txt"));
      fs::create_symlink("../s0/s0.txt", last / ("s" + std::to_string(kMaxHeldSelectionFolders) + ".txt"));
    };
    c.fails = Kind::SymlinkEscapes;
    cases.push_back(std::move(c));
  }
  {
    // A kept folder's handle still reaches the folder that was planned.
    Case c{"a kept folder moved away and a link put in its place"};
    write("Documents/kept/K/x", "planned");
    write("Documents/kept/other/x", "other");
    c.paths = {P({"kept", "K"})};
    // "other" holds a file of the same name, so its text would show up here if the folder were
    // looked up by name again.
    c.entries = {{"K/", ""}, {"K/x", "planned"}};
    c.between = [&] {
      fs::rename(docs / "kept/K", docs / "kept/K.old");
      fs::create_directory_symlink("other", docs / "kept/K");
    };
    cases.push_back(std::move(c));
  }
  {
    // Past the kept ones a folder is reached by its name again, and the link is refused.
    Case c{"a folder past the kept ones moved away and a link put in its place"};
    for (std::size_t d = 0; d <= kMaxHeldSelectionFolders; ++d) {
      write("Documents/past/t" + std::to_string(d) + "/x", "t");
      c.paths.push_back(P({"past", "t" + std::to_string(d)}));
    }
    c.between = [&] {
      const fs::path last = docs / "past" / ("t" + std::to_string(kMaxHeldSelectionFolders));
      fs::rename(last, docs / "past/moved");
      fs::create_directory_symlink("t0", last);
    };
    c.fails = Kind::SymlinkEscapes;
    cases.push_back(std::move(c));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Measured anew in each round, after the files of all cases exist and the previous plan and
    // archive are closed, so neither counts towards the limit of this one.
    const std::size_t idle = descriptors();
    const testkit::LoweredFileLimit limit(idle + 64);
    ASSERT_TRUE(limit.ok());
    auto plan = service.build_selection_plan(kDocuments, c.paths);
    ASSERT_TRUE(plan) << plan.error().display();
    // The root's folder and the kept ones.
    EXPECT_LE(descriptors(), idle + 1 + kMaxHeldSelectionFolders);
    if (c.between) c.between();
    auto built = build_zip_from_plan(*plan, kSelectionArchivePrefix);
    if (c.fails) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().kind(), *c.fails) << built.error().display();
      continue;
    }
    ASSERT_TRUE(built) << built.error().display();
    std::vector<std::pair<std::string, std::string>> got;
    // The loop binds to a member of a temporary, which keeps the whole ZipContents alive until the
    // loop ends; the data may be moved out because nobody reads it afterwards.
    for (auto& e : read_zip(read_all(built->file.fd())).entries) got.emplace_back(e.name, std::move(e.data));
    EXPECT_EQ(got, c.entries);
  }
  EXPECT_TRUE(tmp_empty());
}

// A folder reached from the root's folder is archived as its own folder
// download archives it, field by field.
TEST_F(ArchiveTest, AFolderPastTheKeptOnesArchivesAsItsOwnDownload) {
  std::vector<SafeRelativePath> paths;
  // One folder more than can be kept, so the last one is planned from the root's folder while its
  // own download uses a handle to the folder itself.
  for (std::size_t d = 0; d <= kMaxHeldSelectionFolders; ++d) {
    const std::string folder = "h" + std::to_string(d);
    write("Documents/" + folder + "/b/x", "x" + folder);
    write("Documents/" + folder + "/A é.txt", "a" + folder);
    paths.push_back(P({folder}));
  }
  const std::string last = "h" + std::to_string(kMaxHeldSelectionFolders);
  auto selection =
      build_zip_from_plan(*service.build_selection_plan(kDocuments, paths), kSelectionArchivePrefix);
  auto folder = build_zip_from_plan(*service.build_archive_plan(kDocuments, P({last})), kFolderArchivePrefix);
  ASSERT_TRUE(selection && folder);
  const auto all = read_zip(read_all(selection->file.fd())).entries;
  const auto own = read_zip(read_all(folder->file.fd())).entries;
  // Each folder has the same four entries: itself, "b", "b/x" and the file with the accented name.
  // The last folder's entries are therefore the tail of the selection's archive.
  ASSERT_EQ(all.size(), own.size() * paths.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    const auto& a = all[all.size() - own.size() + i];
    const auto& b = own[i];
    // The offset is left out of the comparison, since it depends on where in its archive an entry
    // lies.
    EXPECT_EQ(
        std::tie(a.name, a.made_by, a.flags, a.method, a.time, a.date, a.crc, a.size, a.attributes, a.data),
        std::tie(b.name, b.made_by, b.flags, b.method, b.time, b.date, b.crc, b.size, b.attributes, b.data));
  }
}

TEST_F(ArchiveTest, ZipLayoutStoredFixedDateModesAndUtf8FlagOnlyForNonAsciiNames) {
  write("Documents/Fotos é/b.txt", "hello");
  write("Documents/Fotos é/ü.txt", "");
  auto plan = service.build_archive_plan(kDocuments, P({"Fotos é"}));
  ASSERT_TRUE(plan);
  {
    auto built = build_zip_from_plan(*plan, kFolderArchivePrefix);
    ASSERT_TRUE(built) << built.error().display();
    const fs::path path = built->file.path();
    EXPECT_TRUE(path.filename().string().starts_with(".virelant-folder-"));
    // Six varying characters and the four of ".zip" follow the prefix.
    EXPECT_EQ(path.filename().string().size(), std::string(".virelant-folder-").size() + 6 + 4);
    EXPECT_EQ(path.parent_path(), tmp.path());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string bytes = read_all(built->file.fd());
    EXPECT_EQ(bytes.size(), built->size);
    const auto zip = read_zip(bytes);
    EXPECT_FALSE(zip.zip64);
    ASSERT_EQ(zip.entries.size(), 3u);
    EXPECT_EQ(zip.entries[0].name, "Fotos é/");
    EXPECT_EQ(zip.entries[1].name, "Fotos é/b.txt");
    EXPECT_EQ(zip.entries[2].name, "Fotos é/ü.txt");
    EXPECT_EQ(zip.entries[1].data, "hello");
    EXPECT_EQ(zip.entries[1].crc, 0x3610a686u);
    for (const auto& e : zip.entries) {
      EXPECT_EQ(e.method, 0);
      // A DOS date holds the years since 1980 in its upper bits, then the month and the day:
      // 0x0021 is year 0, month 1, day 1. The files were written just now, so their own times do
      // not reach the archive.
      EXPECT_EQ(e.date, 0x0021);
      EXPECT_EQ(e.time, 0);
      EXPECT_EQ(e.made_by >> 8, 3) << "Unix host";
      // Bit 11 marks a name as UTF-8. All three entries carry it because the folder's accented
      // name is part of each; the ASCII archive below has to leave it clear.
      EXPECT_EQ(e.flags, 0x0800) << e.name;
    }
    // For a Unix host the upper 16 bits of the attributes are the file mode: 040755 is a folder,
    // 0100644 a regular file.
    EXPECT_EQ(zip.entries[0].attributes >> 16, 040755u);
    EXPECT_EQ(zip.entries[1].attributes >> 16, 0100644u);
  }
  EXPECT_TRUE(tmp_empty()) << "dropped archives are removed";

  write("Documents/plain/a.txt");
  auto ascii =
      build_zip_from_plan(*service.build_archive_plan(kDocuments, P({"plain"})), kSelectionArchivePrefix);
  ASSERT_TRUE(ascii);
  for (const auto& e : read_zip(read_all(ascii->file.fd())).entries) EXPECT_EQ(e.flags, 0) << e.name;
}

TEST_F(ArchiveTest, DuplicateNamesAndVanishedFilesFailAndLeaveNothingBehind) {
  write("Documents/a/same.txt");
  write("Documents/b/same.txt");
  // Both items would be stored as "same.txt". Planning lets that pass, and the clash is reported
  // only when the second entry is written.
  auto plan = service.build_selection_plan(kDocuments, {P({"a", "same.txt"}), P({"b", "same.txt"})});
  ASSERT_TRUE(plan);
  auto dup = build_zip_from_plan(*plan, kSelectionArchivePrefix);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().status(), 500);
  EXPECT_EQ(dup.error().api_code(), "IO_ERROR");
  EXPECT_EQ(dup.error().display(), "filesystem error: invalid Zip archive: Duplicate filename");
  EXPECT_TRUE(tmp_empty());

  auto planned = service.build_selection_plan(kDocuments, {P({"a", "same.txt"})});
  ASSERT_TRUE(planned);
  fs::remove(home / "Documents/a/same.txt");
  // The planned name still leads to readable text, through a link to the other file, so only a
  // check at opening can notice the change.
  fs::create_symlink("../b/same.txt", home / "Documents/a/same.txt");
  auto swapped = build_zip_from_plan(*planned, kSelectionArchivePrefix);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind(), Kind::SymlinkEscapes);
  EXPECT_TRUE(tmp_empty());
}

TEST_F(ArchiveTest, MoreThan65535EntriesGetZip64EndRecordsThatOtherReadersAccept) {
  const fs::path many = home / "Documents/many";
  fs::create_directories(many);
  constexpr int kFiles = 70000;
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open((many / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Every thousandth file, "f0" among them, gets three bytes, so the archive mixes empty entries
    // with some that have data to verify.
    if (i % 1000 == 0) {
      ASSERT_EQ(::write(fd, "abc", 3), 3);
    }
    ::close(fd);
  }
  auto plan = service.build_archive_plan(kDocuments, P({"many"}));
  ASSERT_TRUE(plan);
  auto built = build_zip_from_plan(*plan, kFolderArchivePrefix);
  ASSERT_TRUE(built) << built.error().display();
  const std::string bytes = read_all(built->file.fd());
  const auto zip = read_zip(bytes);
  EXPECT_TRUE(zip.zip64);
  // The folder's own entry makes it 70001, more than the 65535 that a 16-bit count can express.
  ASSERT_EQ(zip.entries.size(), kFiles + 1u);
  EXPECT_EQ(zip.entries[1].name, "many/f0");
  EXPECT_EQ(zip.entries[1].data, "abc");
  // The plain end record says "see the ZIP64 record".
  EXPECT_EQ(le(bytes, bytes.size() - 22 + 10, 2), 0xFFFFu);

  // Tests each entry against its checksum; exit status 0 means that no error was found.
  if (have("unzip")) {
    EXPECT_EQ(std::system(("unzip -tqq '" + built->file.path() + "' >/dev/null").c_str()), 0);
  }
  if (have("python3")) {
    // Repeats the checks of this file's reader with an independent one: checksums, the count of
    // 70001, the fixed date and stored data throughout.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "infos = z.infolist()\n"
        "assert len(infos) == 70001, len(infos)\n"
        "assert all(i.date_time == (1980, 1, 1, 0, 0, 0) and i.compress_type == 0 for i in infos)\n";
    const fs::path py = tmp.path() / "check.py";
    ASSERT_TRUE(testkit::write_file(py, script));
    EXPECT_EQ(std::system(("python3 '" + py.string() + "' '" + built->file.path() + "'").c_str()), 0);
    fs::remove(py);
  }
}

}  // namespace
}  // namespace virelant::files
