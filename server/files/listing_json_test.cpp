/*
 * Holds the hand-written listing JSON to the bytes that nlohmann's serialiser produces. The same
 * entry records go two ways: tree_answer builds a JSON object for each, while listing_of packs
 * them into a FolderListing for listing_answer. Single strings are compared first, then whole
 * answers from made-up entries, and last a real folder read through the service in both forms.
 */
#include "server/files/listing_json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "server/files/files_api.hpp"
#include "tests/support/files.hpp"

namespace virelant::files {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// -1 asks for compact output, `false` leaves non-ASCII characters unescaped, and `replace` turns
// bad UTF-8 into the replacement character where the default would throw.
std::string serialised(const ordered& value) {
  return value.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// The answer as it is made from one JSON object per entry.
std::string tree_answer(std::string_view root, const std::vector<std::string>& path,
                        const std::vector<FileEntry>& entries) {
  // Made as an array from the start, because a default value without entries would serialise as
  // null and not as [].
  ordered list = ordered::array();
  for (const auto& e : entries) list.push_back(FilesEntryWire::from_entry(e));
  // ordered_json keeps keys in the order of insertion, so these assignments must follow the order
  // listing_answer writes.
  ordered answer;
  answer["root"] = root;
  answer["path"] = path;
  answer["entries"] = std::move(list);
  return serialised(answer);
}

// Names share one buffer, and entries hold offsets into it, which stay valid when the buffer
// grows. For "ab" and "c" the offsets are 0 and 3, as a zero byte follows each name.
FolderListing listing_of(const std::vector<FileEntry>& entries) {
  FolderListing listing;
  for (const auto& e : entries) {
    ListedEntry l;
    l.name_at = listing.names.size();
    l.name_len = static_cast<std::uint32_t>(e.name.size());
    listing.names += e.name;
    listing.names.push_back('\0');
    // The name stands in for its lower-cased form. That is enough here, because the listing is not
    // sorted and the JSON does not contain the lower-cased name.
    l.lower_at = l.name_at;
    l.lower_len = l.name_len;
    l.kind = e.kind;
    l.selectable = e.selectable;
    l.size = e.size;
    l.modified = e.modified;
    listing.entries.push_back(l);
  }
  return listing;
}

TEST(ListingJson, StringsAreEscapedAsTheSerialiserDoesForEveryByteAndBrokenUtf8) {
  std::vector<std::string> texts = {"",
                                    "plain.txt",
                                    "quote\"and\\back",
                                    "tab\tnew\nline\rform\fback\b",
                                    std::string("nul\0and\x01\x1f\x7f", 9),
                                    "é ü ß Σ 日本語 😀",
                                    "\xe2\x80\xa8 line separator / slash",
                                    "\xff\xfe bad",
                                    "cut \xe6\x97",
                                    "overlong \xc0\xaf",
                                    "surrogate \xed\xa0\x80",
                                    "past max \xf4\x90\x80\x80"};
  // Covers each single byte: those below 0x80 are plain or escaped, and those from 0x80 up are
  // invalid on their own and take the replacement path.
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)));
  // The fixed seed gives the same texts on each run, so a failure can be repeated. Lengths run
  // from 0 to 11.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string t(random() % 12, '\0');
    for (auto& c : t) c = static_cast<char>(random() % 256);
    texts.push_back(std::move(t));
  }
  for (const auto& t : texts) {
    std::string out;
    append_json_string(out, t);
    // The message is dumped with `true`, so non-ASCII characters show as escapes in the test log.
    EXPECT_EQ(out, serialised(ordered(t)))
        << ordered(t).dump(-1, ' ', true, ordered::error_handler_t::replace);
  }
}

TEST(ListingJson, TheAnswerIsTheSameBytesAsTheTreeOfValuesForEveryKindOfEntry) {
  // Extremes for the numbers: the largest 64-bit size, a time one nanosecond before 1970, and
  // seconds so far back that their milliseconds do not fit 64 bits.
  const std::vector<FileEntry> entries = {
      {"Folder \"q\"", EntryKind::Directory, 0, Timestamp{1700000000, 123456789}, true},
      {"back\\slash\tand\ncontrol\x01", EntryKind::File, 18446744073709551615ull, Timestamp{0, 0}, true},
      {"before 1970", EntryKind::File, 5, Timestamp{-1, 999999999}, true},
      {"far past", EntryKind::File, 5, Timestamp{-9223372036854775807LL, 0}, true},
      {"no time", EntryKind::File, 0, std::nullopt, true},
      {"socket", EntryKind::File, 0, Timestamp{12, 0}, false},
      {"日本語 link", EntryKind::Symlink, 7, Timestamp{1, 500000}, true},
  };
  for (const auto& [root, path] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"home", {}}, {"documents", {"a \"b\"", "ü\\c"}}, {"x\x7f", {"\t"}}}) {
    EXPECT_EQ(listing_answer(root, path, listing_of(entries)), tree_answer(root, path, entries));
    // An empty listing must give [] with no stray comma.
    EXPECT_EQ(listing_answer(root, path, FolderListing{}), tree_answer(root, path, {}));
  }
}

TEST(ListingJson, AFolderOnDiskListsAsTheEntryRecordsDid) {
  testkit::TempDir tmp;
  const fs::path docs = tmp / "Documents" / "mixed";
  fs::create_directories(docs / "Sub");
  fs::create_directories(docs / "a folder");
  fs::create_directories(docs / "Library");
  fs::create_directories(docs / ".hidden");
  // B.txt and b.txt are separate files, so the temporary folder must be on a case-sensitive file
  // system.
  for (const char* name : {"B.txt", "a.txt", "b.txt", "Ärger", "ärger", "ǅ digraph", "quote\"d", "THUMBS.DB",
                           "tab\tname", "ΣΑΣ"}) {
    testkit::write_file(docs / name, "12345");
  }
  // A name that is not UTF-8 is never listed.
  testkit::write_file(docs / std::string("bad \xff name"), "x");
  fs::create_symlink("/nowhere", docs / "dangling");
  fs::create_symlink("Sub", docs / "sub link");
  // Neither file, folder nor link. Opening a pipe for reading normally waits for a writer, so a
  // listing that opened its entries could hang here.
  ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);
  // Three days before 1970 plus a quarter second, which is -259199750 milliseconds, so a negative
  // time with a fraction is read from disk.
  const timeval old_times[2] = {{-86400 * 3, 250000}, {-86400 * 3, 250000}};
  ASSERT_EQ(::lutimes((docs / "a.txt").c_str(), old_times), 0);

  const FileService service(tmp.path(), RootVisibilityPolicy{});
  const FileRoot root(FileRoot::Id::Documents);
  const auto path = SafeRelativePath::create(std::vector<std::string>{"mixed"}).value();
  // The folder is read twice, once as entry records and once as a packed listing, so nothing may
  // change in it between the calls.
  auto entries = service.list(root, path);
  auto listing = service.read_folder(root, path);
  ASSERT_TRUE(entries && listing);
  // 17 entries with valid UTF-8 names were made above and 14 are listed. The fixed count catches a
  // change in filtering that both reads would share.
  ASSERT_EQ(listing->entries.size(), 14u);
  EXPECT_EQ(listing_answer("documents", {"mixed"}, *listing), tree_answer("documents", {"mixed"}, *entries));

  // The records sort as the entry records do.
  std::vector<FileEntry> resorted = *entries;
  // Reversed first, so that sort_entries has to restore the order and cannot pass by leaving its
  // input alone.
  std::reverse(resorted.begin(), resorted.end());
  sort_entries(resorted);
  ASSERT_EQ(resorted.size(), entries->size());
  for (std::size_t i = 0; i < resorted.size(); ++i) {
    EXPECT_EQ(resorted[i].name, (*entries)[i].name);
    EXPECT_EQ(std::string(listing->name(listing->entries[i])), (*entries)[i].name);
  }
}

}  // namespace
}  // namespace virelant::files
