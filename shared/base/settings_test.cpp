#include "shared/base/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace virelant::base {
namespace {

namespace fs = std::filesystem;

// Names in the programs' sources that look like settings but are not.
const std::map<std::string, std::string> kNotSettings = {
    {"VIRELANT_CLIPBOARD", "the X11 property that receives a selection"},
    {"VIRELANT_CLIPBOARD_TIME", "the X11 property whose change gives the server time"},
};

std::optional<fs::path> source_dir() {
  const char* dir = std::getenv("VIRELANT_SOURCE_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Test code by the rule that scripts/check-layers uses, and the fakes.
bool is_test_code(const fs::path& path) {
  const auto name = path.filename().string();
  return name.find("test") != std::string::npos || name.starts_with("fake_");
}

std::set<std::string> declared_names() {
  std::set<std::string> out;
  for (const auto& d : all_settings()) out.emplace(d.info->name);
  return out;
}

TEST(SettingsList, NamesAreUniqueAndSaySomething) {
  std::set<std::string> seen;
  for (const auto& d : all_settings()) {
    const Setting& s = *d.info;
    EXPECT_TRUE(seen.emplace(s.name).second) << s.name << " is declared twice";
    EXPECT_FALSE(s.meaning.empty()) << s.name;
    EXPECT_NE(s.read_by, 0u) << s.name;
    EXPECT_FALSE(d.accepted.empty()) << s.name;
    EXPECT_FALSE(d.fallback.empty()) << s.name;
    if (s.source == SettingSource::Environment) {
      EXPECT_TRUE(s.name.starts_with("VIRELANT_")) << s.name;
    }
    if (s.launch_only) {
      EXPECT_NE(s.set_for_agent_by, 0u) << s.name;
    }
  }
}

// A setting read anywhere in the programs must be declared: every string
// literal that starts with a VIRELANT_ name, in every production source.
TEST(SettingsList, EveryNameInTheProgramsIsDeclared) {
  const auto root = source_dir();
  if (!root) GTEST_SKIP() << "VIRELANT_SOURCE_DIR is not set";
  const auto declared = declared_names();
  const std::regex literal("\"(VIRELANT_[A-Z0-9_]+)");
  std::size_t files = 0;
  for (const char* top : {"server", "apps", "shared", "platform", "config"}) {
    for (auto it = fs::recursive_directory_iterator(*root / top); it != fs::recursive_directory_iterator();
         ++it) {
      const auto name = it->path().filename().string();
      if (it->is_directory() && (name == "node_modules" || name == "build")) {
        it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      if (is_test_code(it->path())) continue;
      ++files;
      const auto text = read_whole(it->path());
      for (std::sregex_iterator m(text.begin(), text.end(), literal), end; m != end; ++m) {
        const std::string found = (*m)[1];
        EXPECT_TRUE(declared.contains(found) || kNotSettings.contains(found))
            << found << " in " << fs::relative(it->path(), *root).string()
            << " is not declared in shared/base/settings.hpp";
      }
    }
  }
  EXPECT_GT(files, 100u) << "the sources were not found under " << root->string();
}

// docs/settings.md holds the list as the declarations write it.
TEST(SettingsList, TheDocumentMatchesTheDeclarations) {
  const auto root = source_dir();
  if (!root) GTEST_SKIP() << "VIRELANT_SOURCE_DIR is not set";
  const auto doc = read_whole(*root / "docs" / "settings.md");
  const auto begin = doc.find(kSettingsDocBegin);
  const auto end = doc.find(kSettingsDocEnd);
  ASSERT_NE(begin, std::string::npos) << "docs/settings.md lost its first marker";
  ASSERT_NE(end, std::string::npos) << "docs/settings.md lost its last marker";
  const auto written = doc.substr(begin, end + kSettingsDocEnd.size() + 1 - begin);
  const auto expected = settings_markdown();
  if (written != expected) {
    const fs::path fresh = fs::current_path() / "settings.md.expected";
    std::ofstream(fresh, std::ios::binary) << expected;
    ADD_FAILURE() << "docs/settings.md differs from shared/base/settings.hpp; the list as declared is in "
                  << fresh.string() << ": put it between the markers";
  }
}

}  // namespace
}  // namespace virelant::base
