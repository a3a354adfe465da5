// The embedded panel as the window serves it: the page and every file it
// names are there, with a content type the window can hand on.
#include "apps/desktop/panel/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

namespace virelant::desktop_panel {
namespace {

// Compares paths exactly, case included. The result points into the array behind the span, so it
// stays usable only as long as that array lives; an unknown path gives null, which callers check
// before they read through it.
const EmbeddedAsset* find_asset(std::string_view path) {
  const auto assets = embedded_panel_assets();
  const auto it = std::ranges::find(assets, path, &EmbeddedAsset::path);
  return it == assets.end() ? nullptr : &*it;
}

TEST(EmbeddedPanelAssets, PathsAreUniqueRelativeAndTyped) {
  std::set<std::string_view> seen;
  for (const auto& asset : embedded_panel_assets()) {
    SCOPED_TRACE(std::string(asset.path));
    // The second member is false when the path was already in the set. A lookup by path stops at
    // the first match, so the later entry of a duplicate pair could not be reached.
    EXPECT_TRUE(seen.insert(asset.path).second);
    EXPECT_FALSE(asset.path.empty());
    EXPECT_NE(asset.path.front(), '/');
    EXPECT_EQ(asset.path.find(".."), std::string_view::npos);
    EXPECT_FALSE(asset.content_type.empty());
    EXPECT_FALSE(asset.bytes.empty());
  }
}

TEST(EmbeddedPanelAssets, IndexNamesOnlyEmbeddedFilesAndHasNoInlineScript) {
  const auto* index = find_asset("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const std::string page(index->bytes);
  EXPECT_NE(page.find("<title>Virelant</title>"), std::string::npos);

  // The group takes what follows the leading ./ so that href="./app.css" is looked up as app.css,
  // the form in which the embedded paths are kept.
  const std::regex reference(R"re((?:src|href)="\./([^"]+)")re");
  int references = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator();
       ++it) {
    ++references;
    EXPECT_NE(find_asset((*it)[1].str()), nullptr) << (*it)[1].str();
  }
  // Without this floor, a page in which the pattern matched nothing would pass the loop with no
  // file checked.
  EXPECT_GE(references, 2);

  // Every script comes from a file; the window's policy would refuse any other.
  const std::regex script(R"(<script\b[^>]*>)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator(); ++it) {
    EXPECT_NE(it->str().find("src="), std::string::npos) << it->str();
  }
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
}

TEST(EmbeddedPanelAssets, ScriptAndStyleHaveTheirTypes) {
  const auto* script = find_asset("app.js");
  const auto* style = find_asset("app.css");
  ASSERT_NE(script, nullptr);
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(style->content_type, "text/css; charset=utf-8");
}

}  // namespace
}  // namespace virelant::desktop_panel
