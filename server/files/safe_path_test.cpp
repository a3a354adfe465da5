#include "server/files/safe_path.hpp"

#include <gtest/gtest.h>

namespace virelant::files {
namespace {

TEST(SafePath, ComponentChecksRunInOrder) {
  using E = PathValidationError;
  const std::pair<std::string, std::optional<E>> cases[] = {
      {"", E::EmptyComponent},
      {".", E::DotComponent},
      {"..", E::DotComponent},
      {"a/b", E::SeparatorInComponent},
      {"a\tb", E::UnsafeCharacter},
      {std::string("a\0b", 3), E::UnsafeCharacter},
      {"/\t", E::SeparatorInComponent},
      {".hidden", std::nullopt},
      {"a\x7f", std::nullopt},
      {"caf\xc3\xa9 \xe2\x9c\x93", std::nullopt},
      {"...", std::nullopt},
      // A backslash is an ordinary byte of a name, wherever it stands.
      {"notes\\2024.txt", std::nullopt},
      {"\\lead", std::nullopt},
      {"trail\\", std::nullopt},
      {"\\", std::nullopt},
      {"..\\..", std::nullopt},
      {"a\\/b", E::SeparatorInComponent},
  };
  for (const auto& [component, expected] : cases) {
    const auto got = validate_component(component);
    if (expected) {
      EXPECT_FALSE(got.has_value()) << component;
      if (!got) {
        EXPECT_EQ(got.error(), *expected) << component;
      }
    } else {
      EXPECT_TRUE(got.has_value()) << component;
    }
  }
  // The first bad component decides.
  auto path = SafeRelativePath::create(std::vector<std::string>{"a", "", ".."});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), PathValidationError::EmptyComponent);
}

TEST(SafePath, UploadPathsAreParsedPieceByPiece) {
  auto ok = parse_relative_path_components("a/b c/d.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b c", "d.txt"}));
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"/a", "absolute path not allowed"},
      {"\\a", "absolute path not allowed"},
      {"a\\b", "path separator not allowed"},
      {"a//b", "empty path component"},
      {"a/", "empty path component"},
      {"", "empty path component"},
      {"a/../b", "`.` and `..` components are not allowed"},
      {"a/b\tc", "unsafe character in path component"},
      {"C:/x", "absolute path not allowed"},
      {".git/x", "hidden or system file not allowed"},
      {"a/ThUmBs.Db", "hidden or system file not allowed"},
      {"a/DESKTOP.INI", "hidden or system file not allowed"},
      // The first bad piece decides.
      {".a//b", "hidden or system file not allowed"},
  };
  for (const auto& [text, reason] : refused) {
    auto got = parse_relative_path_components(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().display(), "invalid path: " + std::string(reason)) << text;
  }
}

TEST(SafePath, RootsAndVisibility) {
  EXPECT_TRUE(FileRoot::from_id("movies"));
  EXPECT_FALSE(FileRoot::from_id("Movies"));
  EXPECT_FALSE(FileRoot::from_id("library"));
  ASSERT_EQ(FileRoot::all().size(), 6u);
  EXPECT_EQ(FileRoot::all()[0].label(), "Home");
  EXPECT_EQ(FileRoot::all()[5].folder(), "Movies");

  const RootVisibilityPolicy policy;
  for (const auto* hidden :
       {"", ".x", "Library", "library", "LIBRARY", "thumbs.db", "Thumbs.DB", "desktop.ini"}) {
    EXPECT_TRUE(policy.is_excluded(hidden)) << hidden;
  }
  for (const auto* shown : {"Libraries", "a.txt", "thumbs.dbx", "x.hidden"}) {
    EXPECT_FALSE(policy.is_excluded(shown)) << shown;
  }
}

TEST(SafePath, LocationsReportTheirFirstProblem) {
  auto unknown = files_location("Home", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), FileDomainError::Kind::UnknownRoot);

  auto with_backslash = files_location("home", {"notes\\2024", "a\\b.txt"});
  ASSERT_TRUE(with_backslash);
  EXPECT_EQ(with_backslash->path.size(), 2u);

  auto bad_destination = files_move_location("home", {"a"}, {"b", "/"});
  ASSERT_FALSE(bad_destination);
  EXPECT_EQ(bad_destination.error().reason(), "path separators are not allowed inside components");
  auto item_first = files_move_location("home", {".."}, {"/"});
  ASSERT_FALSE(item_first);
  EXPECT_EQ(item_first.error().reason(), "`.` and `..` components are not allowed");

  using Paths = std::vector<std::vector<std::string>>;
  EXPECT_EQ(files_bulk_locations("home", Paths{}).error().reason(), "select at least one item");
  EXPECT_EQ(files_bulk_locations("home", Paths{{"a", "b"}, {"c"}, {"a", "b"}}).error().reason(),
            "duplicate selected path");
  EXPECT_EQ(files_bulk_locations("home", Paths{{}, {}}).error().reason(), "duplicate selected path");
  // "a/b" and "a","b" differ: one component holding a separator is refused first.
  EXPECT_EQ(files_bulk_locations("home", Paths{{"a", "b"}, {"ab"}})->paths.size(), 2u);
  EXPECT_EQ(files_bulk_locations("nope", Paths{}).error().kind(), FileDomainError::Kind::UnknownRoot);
  auto root_itself = files_bulk_locations("home", Paths{{}});
  ASSERT_TRUE(root_itself);
  EXPECT_TRUE(root_itself->paths[0].empty());
}

}  // namespace
}  // namespace virelant::files
