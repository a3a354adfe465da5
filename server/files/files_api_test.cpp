/*
 * Exercises the JSON request records, the wire form of a directory entry, and the bulk file
 * operations with their error answers. The record tests parse literals and compare exact refusal
 * text, so rewording a message breaks them. The last test works on real files in a temporary home,
 * and its steps build on each other: the copies made first are the sources of the move, and the
 * moved files are deleted along with the originals.
 */
#include "server/files/files_api.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/files.hpp"
#include "tests/support/process_status.hpp"

namespace virelant::files {
namespace {

using nlohmann::json;

TEST(FilesRecords, ObjectAndArrayFormsReadTheSameRecord) {
  auto object =
      FilesMoveRequest::from_json(json::parse(R"({"root":"home","path":["a"],"destination":["b"],"x":1})"));
  ASSERT_TRUE(object);
  // The array form goes by position: root, path, destination. The object form goes by key and
  // ignores the unknown "x".
  auto array = FilesMoveRequest::from_json(json::parse(R"(["home",["a"],["b"]])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->root, object->root);
  EXPECT_EQ(array->path, object->path);
  EXPECT_EQ(array->destination, object->destination);

  // A shorter array is accepted when the elements left out have a default; path falls back to no
  // components.
  auto defaults = FilesPathRequest::from_json(json::parse(R"(["home"])"));
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->path.empty());

  // A bad field's reason starts with the field's name, while a wrong shape of the whole value has
  // no such prefix. Extra array elements are refused, although extra object keys are not.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"path":[]})", "missing field `root`"},
      {R"({"root":"home","path":"a/b"})", "path: invalid type: string \"a/b\", expected a sequence"},
      {R"({"root":"home","path":[1]})", "path: invalid type: integer `1`, expected a string"},
      {R"(["home",[],["b"],[]])", "invalid length 4, expected struct FilesMoveRequest with 3 elements"},
      {R"("home")", "invalid type: string \"home\", expected struct FilesMoveRequest"},
  };
  for (const auto& [text, reason] : refused) {
    auto got = FilesMoveRequest::from_json(json::parse(text));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), reason);
  }
  // Path is absent here too, but only name is reported, because name has no default.
  EXPECT_EQ(FilesMkdirRequest::from_json(json::parse(R"({"root":"home"})")).error(), "missing field `name`");
}

TEST(FilesRecords, BulkPathsAreArraysOfComponentArrays) {
  auto ok = FilesBulkMoveRequest::from_json(json::parse(R"({"root":"home","paths":[["a","b"],[]]})"));
  ASSERT_TRUE(ok);
  // The empty inner array is kept as a path with no components rather than dropped.
  EXPECT_EQ(ok->paths, (std::vector<std::vector<std::string>>{{"a", "b"}, {}}));
  EXPECT_TRUE(ok->destination.empty());
  EXPECT_EQ(FilesBulkPathsRequest::from_json(json::parse(R"({"root":"home"})")).error(),
            "missing field `paths`");
  EXPECT_EQ(FilesBulkPathsRequest::from_json(json::parse(R"({"root":"home","paths":["a"]})")).error(),
            "paths: invalid type: string \"a\", expected a sequence");
}

TEST(FilesWire, EntriesAndTimes) {
  // One second before the epoch plus 500.5 ms is -499.5 ms, which is cut toward zero to the -499
  // expected below; rounding down would give -500.
  FileEntry entry{"n\xc3\xa9", EntryKind::Symlink, 7, Timestamp{-1, 500'500'000}, true};
  EXPECT_EQ(FilesEntryWire::from_entry(entry).dump(),
            "{\"name\":\"n\xc3\xa9\",\"kind\""
            R"(:"symlink","size":7,"modifiedAt":-499,"selectable":true})");
  EXPECT_EQ(unix_millis({1'700'000'000, 999'999'999}), 1'700'000'000'999);
  EXPECT_EQ(unix_millis({-2, 0}), -2000);
  // Seconds that overflow when turned into milliseconds give no value instead of a wrapped one.
  EXPECT_EQ(unix_millis({INT64_MAX, 0}), std::nullopt);
  entry.modified.reset();
  // An entry without a time keeps the key and carries null.
  EXPECT_TRUE(FilesEntryWire::from_entry(entry).at("modifiedAt").is_null());
}

TEST(FilesBulk, PartialAnswerOnlyAfterSomethingWasDone) {
  // With nothing completed, the answer is the plain error for its kind. Once the count is above
  // zero the body changes to the partial form, but the status still follows the kind.
  const auto first = files_bulk_partial_response({FileDomainError::Kind::NotFound, 0}, 3);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body_text(), R"({"code":"NOT_FOUND","error":"path not found"})");
  const auto later = files_bulk_partial_response({FileDomainError::Kind::AlreadyExists, 2}, 3);
  EXPECT_EQ(later.status, 409);
  EXPECT_EQ(
      later.body_text(),
      R"({"code":"PARTIAL_FAILURE","completed":2,"error":"The operation was only partially completed.",)"
      R"("status":"partial","total":3})");
}

// Each item's folders are opened for that item and closed again, so a bulk
// change of more items than the descriptor limit allows stays within a few
// descriptors of idle.
TEST(FilesBulk, ManyItemsWithinAFewDescriptorsOfIdle) {
  namespace fs = std::filesystem;
  const testkit::TempDir home = testkit::temp_dir("virelant-bulk-home");
  const fs::path docs = home / "Documents";
  fs::create_directories(docs / "copies");
  fs::create_directories(docs / "moved");
  const FileService service(home.path(), RootVisibilityPolicy{});
  const FileRoot root(FileRoot::Id::Documents);
  auto path = [](std::vector<std::string> c) { return SafeRelativePath::create(std::move(c)).value(); };
  std::vector<SafeRelativePath> originals;
  std::vector<SafeRelativePath> copies;
  std::vector<SafeRelativePath> moved;
  // This makes 200 files in 100 source folders. Holding one descriptor per item, or even one per
  // source folder, would exceed the 64 spare ones allowed below.
  for (int d = 0; d < 100; ++d) {
    const std::string folder = "d" + std::to_string(d);
    for (int i = 0; i < 2; ++i) {
      const std::string name = folder + "-" + std::to_string(i);
      ASSERT_TRUE(testkit::write_file(docs / "src" / folder / name, name));
      originals.push_back(path({"src", folder, name}));
      copies.push_back(path({"copies", name}));
      moved.push_back(path({"moved", name}));
    }
  }
  // Counted once the files are written and closed, so it is the baseline for both the limit and
  // the final check.
  const std::size_t idle = testkit::open_descriptors(::getpid()).value_or(0);
  const testkit::LoweredFileLimit limit(idle + 64);
  ASSERT_TRUE(limit.ok());
  const std::size_t total = originals.size();
  auto copied = bulk_transfer(service, root, originals, path({"copies"}), false);
  ASSERT_TRUE(copied) << copied.error().error.display();
  EXPECT_EQ(*copied, total);
  // The same call with true moves: its sources are the copies just made, so the originals stay for
  // the delete step.
  auto moving = bulk_transfer(service, root, copies, path({"moved"}), true);
  ASSERT_TRUE(moving) << moving.error().error.display();
  EXPECT_EQ(*moving, total);
  std::vector<SafeRelativePath> all = originals;
  all.insert(all.end(), moved.begin(), moved.end());
  auto deleted = bulk_delete(service, root, all);
  ASSERT_TRUE(deleted) << deleted.error().error.display();
  // 200 originals and 200 moved files make 400 deletions.
  EXPECT_EQ(*deleted, 2 * total);
  EXPECT_TRUE(fs::is_empty(docs / "copies"));
  EXPECT_TRUE(fs::is_empty(docs / "moved"));
  EXPECT_EQ(testkit::open_descriptors(::getpid()), idle);
}

}  // namespace
}  // namespace virelant::files
