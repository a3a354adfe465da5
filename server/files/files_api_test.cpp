#include "server/files/files_api.hpp"

#include <gtest/gtest.h>

namespace virelant::files {
namespace {

using nlohmann::json;

TEST(FilesRecords, ObjectAndArrayFormsReadTheSameRecord) {
  auto object =
      FilesMoveRequest::from_json(json::parse(R"({"root":"home","path":["a"],"destination":["b"],"x":1})"));
  ASSERT_TRUE(object);
  auto array = FilesMoveRequest::from_json(json::parse(R"(["home",["a"],["b"]])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->root, object->root);
  EXPECT_EQ(array->path, object->path);
  EXPECT_EQ(array->destination, object->destination);

  auto defaults = FilesPathRequest::from_json(json::parse(R"(["home"])"));
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->path.empty());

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
  EXPECT_EQ(FilesMkdirRequest::from_json(json::parse(R"({"root":"home"})")).error(), "missing field `name`");
}

TEST(FilesRecords, BulkPathsAreArraysOfComponentArrays) {
  auto ok = FilesBulkMoveRequest::from_json(json::parse(R"({"root":"home","paths":[["a","b"],[]]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->paths, (std::vector<std::vector<std::string>>{{"a", "b"}, {}}));
  EXPECT_TRUE(ok->destination.empty());
  EXPECT_EQ(FilesBulkPathsRequest::from_json(json::parse(R"({"root":"home"})")).error(),
            "missing field `paths`");
  EXPECT_EQ(FilesBulkPathsRequest::from_json(json::parse(R"({"root":"home","paths":["a"]})")).error(),
            "paths: invalid type: string \"a\", expected a sequence");
}

TEST(FilesWire, EntriesAndTimes) {
  FileEntry entry{"n\xc3\xa9", EntryKind::Symlink, 7, Timestamp{-1, 500'500'000}, true};
  EXPECT_EQ(FilesEntryWire::from_entry(entry).dump(),
            "{\"name\":\"n\xc3\xa9\",\"kind\""
            R"(:"symlink","size":7,"modifiedAt":-499,"selectable":true})");
  EXPECT_EQ(unix_millis({1'700'000'000, 999'999'999}), 1'700'000'000'999);
  EXPECT_EQ(unix_millis({-2, 0}), -2000);
  EXPECT_EQ(unix_millis({INT64_MAX, 0}), std::nullopt);
  entry.modified.reset();
  EXPECT_TRUE(FilesEntryWire::from_entry(entry).at("modifiedAt").is_null());
}

TEST(FilesBulk, PartialAnswerOnlyAfterSomethingWasDone) {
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

}  // namespace
}  // namespace virelant::files
