/*
 * Checks that the declarations, the programs' sources, the readers and docs/settings.md agree. Two
 * tests work on the source tree and are skipped unless VIRELANT_SOURCE_DIR points to it; the other
 * two need nothing but the lists. The number test installs its own warning sink and feeds the
 * readers through a made-up environment, so the real one does not affect it.
 */
#include "shared/base/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace virelant::base {
namespace {

namespace fs = std::filesystem;

// Names in the programs' sources that look like settings but are not.
const std::map<std::string, std::string> kNotSettings = {
    {"VIRELANT_CLIPBOARD", "the X11 property that receives a selection"},
    {"VIRELANT_CLIPBOARD_TIME", "the X11 property whose change gives the server time"},
};

// An empty variable counts as unset, so the tests skip and do not search relative to the current
// folder.
std::optional<fs::path> source_dir() {
  const char* dir = std::getenv("VIRELANT_SOURCE_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

// A file that cannot be opened gives an empty string and no error. For the document this surfaces
// as a missing first marker.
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
    // The document appends " only" to the list of launchers, which would make no sense after an
    // empty list.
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
  // The closing quote is not part of the pattern, so a literal such as "VIRELANT_PORT=1" is caught
  // too and yields VIRELANT_PORT.
  const std::regex literal("\"(VIRELANT_[A-Z0-9_]+)");
  std::size_t files = 0;
  for (const char* top : {"server", "apps", "shared", "platform", "config"}) {
    for (auto it = fs::recursive_directory_iterator(*root / top); it != fs::recursive_directory_iterator();
         ++it) {
      const auto name = it->path().filename().string();
      if (it->is_directory() && (name == "node_modules" || name == "build")) {
        // Takes effect at the next ++it, which then steps over the folder and does not enter it,
        // so dependencies and build results are not searched.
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
  // A wrong root with few or no sources would let the loop pass without checking anything, so a
  // minimum number of files is demanded.
  EXPECT_GT(files, 100u) << "the sources were not found under " << root->string();
}

// Every number setting holds at any value a 64-bit number can take: what
// the reader gives stays within what its declaration says the code using it
// can hold, with one warning when the value was held, and a duration never
// wraps round in the steady clock.
TEST(SettingsList, EveryNumberHoldsAtAnyValue) {
  std::set<const Setting*> numbers;
  for (const auto* n : number_settings()) numbers.insert(&n->info);
  for (const auto& d : all_settings()) {
    // Ties the two hand-kept lists together: a description that starts with "whole number" must
    // belong to a setting in number_settings(), and the reverse.
    EXPECT_EQ(numbers.contains(d.info), d.accepted.starts_with("whole number"))
        << d.info->name << " is missing from number_settings()";
  }

  using Steady = std::chrono::steady_clock;
  // Computes the expected duration apart from read_duration(). The default branch stands for
  // minutes, so it may be called only for settings whose unit is a duration, which both callers
  // check first. The 64-bit unsigned count lets even UINT64_MAX go in unchanged, and the cast then
  // stops at the clock's limit.
  const auto in_steady = [](const NumberSetting& s, std::uint64_t n) {
    using U64 = std::uint64_t;
    switch (s.unit) {
      case Unit::Milliseconds:
        return saturating_duration_cast<Steady::duration>(std::chrono::duration<U64, std::milli>(n));
      case Unit::Seconds:
        return saturating_duration_cast<Steady::duration>(std::chrono::duration<U64>(n));
      default:
        return saturating_duration_cast<Steady::duration>(std::chrono::duration<U64, std::ratio<60>>(n));
    }
  };
  std::vector<std::string> warnings;
  auto previous = set_setting_warning_sink([&](std::string_view m) { warnings.emplace_back(m); });
  for (const NumberSetting* s : number_settings()) {
    const bool duration =
        s->unit == Unit::Milliseconds || s->unit == Unit::Seconds || s->unit == Unit::Minutes;
    if (duration) {
      EXPECT_LE(in_steady(*s, s->max), std::chrono::seconds(setting::kLongestSeconds)) << s->info.name;
    }
    // The first value, taken as seconds, is already too long for a signed 64-bit count of
    // nanoseconds. The other two are the largest signed and unsigned 64-bit numbers, where a
    // signed conversion would go wrong.
    for (const std::uint64_t value :
         {std::uint64_t{10'000'000'000}, std::uint64_t{INT64_MAX}, std::uint64_t{UINT64_MAX}}) {
      const std::string text = std::to_string(value);
      const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
        if (name == s->info.name) return text;
        return std::nullopt;
      };
      // Clears what earlier reads have recorded, so that the warning count below belongs to this
      // value alone.
      forget_setting_warnings();
      warnings.clear();
      const auto got = read(*s, env);
      // Read a second time before the warnings are counted: the two reads together must leave
      // exactly one warning, so the same value must not be reported twice.
      const auto optional = read_optional(*s, env);
      const std::string where = std::string(s->info.name) + "=" + text;
      EXPECT_LE(got, s->max) << where;
      EXPECT_GE(got, s->min) << where;
      EXPECT_EQ(optional.value_or(got), got) << where;
      if (value <= s->max) {
        EXPECT_EQ(got, value) << where;
        EXPECT_TRUE(warnings.empty()) << where;
      } else {
        // For port, which uses Fallback, each of the three values gives 19826; a clamped setting
        // in seconds with the ten-year ceiling gives 315,360,000.
        EXPECT_EQ(got, s->out_of_range == OutOfRange::Clamp ? s->max : s->fallback) << where;
        ASSERT_EQ(warnings.size(), 1u) << where;
        EXPECT_TRUE(warnings[0].starts_with(s->info.name) && warnings[0].find(text) != std::string::npos)
            << warnings[0];
      }
      if (duration) {
        const auto d = read_duration<Steady::duration>(*s, env);
        EXPECT_EQ(d, in_steady(*s, got)) << where;
        EXPECT_GT(d, Steady::duration::zero()) << where;
        // A sum that wrapped round would lie in the past, so a deadline still ahead of the clock
        // shows that it did not.
        EXPECT_GT(saturating_add(Steady::now(), d), Steady::now()) << where;
      }
    }
  }
  set_setting_warning_sink(std::move(previous));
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
  // From the start of the first marker through one character past the last, which takes in the
  // final newline. With the markers at 100 and 500 and an end marker of 29 characters, that is 500
  // + 29 + 1 - 100 = 430 characters.
  const auto written = doc.substr(begin, end + kSettingsDocEnd.size() + 1 - begin);
  const auto expected = settings_markdown();
  if (written != expected) {
    const fs::path fresh = fs::current_path() / "settings.md.expected";
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // failure message names it.
    std::ofstream(fresh, std::ios::binary) << expected;
    ADD_FAILURE() << "docs/settings.md differs from shared/base/settings.hpp; the list as declared is in "
                  << fresh.string() << ": put it between the markers";
  }
}

}  // namespace
}  // namespace virelant::base
