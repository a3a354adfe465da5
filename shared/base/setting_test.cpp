/*
 * Runs the setting readers against a map of fake variables and compares the value returned and the
 * warning text. The fixture puts its own warning sink in place for the length of a test, so
 * take_warnings yields what the latest reads reported. Tables of cases go through numbers, flags,
 * choices and text; later tests cover long values, durations, repeated warnings and warnings given
 * before a sink exists. Since a warning is given once per name and value, rows that expect one
 * must not repeat such a pair within a test.
 */
#include "shared/base/setting.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace virelant::base {
namespace {

// A fake environment, and the warnings the readers give while it is in use.
class SettingReaderTest : public ::testing::Test {
 protected:
  // The order matters: forgetting comes first, or a name and value warned about in an earlier test
  // would stay silent here. Setting the sink may at once deliver messages that had been waiting,
  // hence the clearing last.
  void SetUp() override {
    forget_setting_warnings();
    previous_ = set_setting_warning_sink([this](std::string_view m) { warnings_.emplace_back(m); });
    warnings_.clear();  // those that waited for a sink belong to earlier tests
  }
  // The fixture's sink captures `this`, so it must be replaced before the fixture is destroyed.
  void TearDown() override { set_setting_warning_sink(std::move(previous_)); }

  // Looks into `vars_` at the time of the lookup, so a later set is seen; the returned function
  // must not outlive the fixture.
  EnvLookup env() const {
    return [this](const char* name) -> std::optional<std::string> {
      const auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  std::vector<std::string> take_warnings() { return std::exchange(warnings_, {}); }

  std::map<std::string, std::string> vars_;
  std::vector<std::string> warnings_;
  SettingWarningSink previous_;
};

constexpr NumberSetting kHeld{
    .info = {.name = "T_HELD", .meaning = "m"}, .fallback = 10, .min = 1, .max = 30};
// `min` stays at 0, which makes "0" a usable value here, and 65536 gives 19826 instead of being
// held to 65535.
constexpr NumberSetting kStrict{.info = {.name = "T_STRICT", .meaning = "m"},
                                .fallback = 19826,
                                .max = 65535,
                                .out_of_range = OutOfRange::Fallback};
constexpr NumberSetting kZero{.info = {.name = "T_ZERO", .meaning = "m"},
                              .fallback = 300,
                              .unit = Unit::Bytes,
                              .zero_means_fallback = true};
constexpr FlagSetting kOff{.info = {.name = "T_OFF", .meaning = "m"}};
constexpr FlagSetting kOn{.info = {.name = "T_ON", .meaning = "m"}, .fallback = true, .trimmed = true};
// The settings keep spans, not copies, so the word lists are named constants that live as long as
// they do.
constexpr std::string_view kHosts[] = {"127.0.0.1", "localhost"};
constexpr ChoiceSetting kExact{
    .info = {.name = "T_EXACT", .meaning = "m"}, .choices = kHosts, .fallback = "127.0.0.1"};
constexpr std::string_view kBackends[] = {"auto", "sck", "legacy"};
constexpr ChoiceSetting kFolded{
    .info = {.name = "T_FOLDED", .meaning = "m"}, .choices = kBackends, .fallback = "auto", .folded = true};
constexpr TextSetting kText{
    .info = {.name = "T_TEXT", .meaning = "m", .default_note = "the built-in folder"}};
constexpr TextSetting kSecret{.info = {.name = "T_SECRET", .meaning = "m", .secret = true}};

TEST_F(SettingReaderTest, NumbersFallBackOrAreHeldWithOneWarning) {
  struct Case {
    const NumberSetting* setting;
    const char* value;
    std::uint64_t expected;
    const char* warning;  // "" when none
  };
  // "+8080" passes since a leading plus is allowed, while a space or a minus is not.
  // 18446744073709551616 is 2^64, one more than 64 bits can hold, so it fails as a number and not
  // as out of range.
  const Case cases[] = {
      {&kStrict, "8080", 8080, ""},
      {&kStrict, "+8080", 8080, ""},
      {&kStrict, "0", 0, ""},
      {&kStrict, "abc", 19826, "T_STRICT=\"abc\" is not a whole number; using 19826"},
      {&kStrict, "", 19826, "T_STRICT=\"\" is not a whole number; using 19826"},
      {&kStrict, " 80", 19826, "T_STRICT=\" 80\" is not a whole number; using 19826"},
      {&kStrict, "-1", 19826, "T_STRICT=\"-1\" is not a whole number; using 19826"},
      {&kStrict, "65536", 19826, "T_STRICT=\"65536\" is outside 0 to 65535; using 19826"},
      {&kStrict, "18446744073709551616", 19826,
       "T_STRICT=\"18446744073709551616\" is not a whole number; using 19826"},
      {&kHeld, "31", 30, "T_HELD=\"31\" is outside 1 to 30; using 30"},
      {&kHeld, "0", 1, "T_HELD=\"0\" is outside 1 to 30; using 1"},
      {&kHeld, "30", 30, ""},
      {&kZero, "0", 300, "T_ZERO=\"0\" is not accepted; using 300 bytes"},
      {&kZero, "7", 7, ""},
  };
  for (const auto& c : cases) {
    vars_.clear();
    set(std::string(c.setting->info.name), c.value);
    EXPECT_EQ(read(*c.setting, env()), c.expected) << c.value;
    const auto got = take_warnings();
    if (*c.warning == '\0') {
      // front() is evaluated only when the check fails, which is when the list has an entry.
      EXPECT_TRUE(got.empty()) << c.value << ": " << got.front();
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.warning}) << c.value;
    }
  }
  vars_.clear();
  EXPECT_EQ(read(kStrict, env()), 19826u);
  EXPECT_EQ(read_optional(kStrict, env()), std::nullopt);
  EXPECT_TRUE(take_warnings().empty());
}

TEST_F(SettingReaderTest, FlagsChoicesAndTextFallBackWithOneWarning) {
  struct Case {
    std::string name;
    const char* value;
    std::string expected;
    const char* warning;
  };
  const auto flag = [&](const FlagSetting& s) { return read(s, env()) ? "on" : "off"; };
  // T_OFF matches case and white space exactly; T_ON and T_FOLDED are trimmed, and T_FOLDED lowers
  // letters as well. The split literal in the row of control characters stops \x9b from taking the
  // following 2 as a further hex digit. The secret's row expects a warning without the value.
  const Case cases[] = {
      {"T_OFF", "yes", "on", ""},
      {"T_OFF", "no", "off", ""},
      {"T_OFF", "TRUE", "off",
       "T_OFF=\"TRUE\" is not \"1\", \"yes\", \"true\", \"0\", \"no\" or \"false\"; using off"},
      {"T_OFF", "", "off",
       "T_OFF=\"\" is not \"1\", \"yes\", \"true\", \"0\", \"no\" or \"false\"; using off"},
      {"T_ON", " no ", "off", ""},
      {"T_ON", "off", "on",
       "T_ON=\"off\" is not \"1\", \"yes\", \"true\", \"0\", \"no\" or \"false\"; using on"},
      {"T_EXACT", "localhost", "localhost", ""},
      {"T_EXACT", "LOCALHOST", "127.0.0.1",
       "T_EXACT=\"LOCALHOST\" is not \"127.0.0.1\" or \"localhost\"; using \"127.0.0.1\""},
      {"T_FOLDED", " SCK\t", "sck", ""},
      {"T_FOLDED", "x11", "auto", "T_FOLDED=\"x11\" is not \"auto\", \"sck\" or \"legacy\"; using \"auto\""},
      {"T_TEXT", "/tmp/a", "/tmp/a", ""},
      {"T_TEXT", "\xff\n", "(unset)",
       "T_TEXT=\"\\xff\\n\" is not valid UTF-8 text; using the built-in folder"},
      {"T_EXACT",
       "\x1b]0;t\x07\xc2\x9b"
       "2J\u202e\"",
       "127.0.0.1",
       "T_EXACT=\"\\u{1b}]0;t\\u{7}\\u{9b}2J\\u{202e}\\\"\" is not \"127.0.0.1\" or \"localhost\"; using "
       "\"127.0.0.1\""},
      {"T_SECRET", "\xff", "(unset)", "T_SECRET is not valid UTF-8 text; using unset"},
  };
  for (const auto& c : cases) {
    vars_.clear();
    set(c.name, c.value);
    std::string got;
    // The settings have different types, so a row names one by its text and this chain picks the
    // matching reader.
    if (c.name == "T_OFF") got = flag(kOff);
    if (c.name == "T_ON") got = flag(kOn);
    if (c.name == "T_EXACT") got = read(kExact, env());
    if (c.name == "T_FOLDED") got = read(kFolded, env());
    if (c.name == "T_TEXT") got = read(kText, env()).value_or("(unset)");
    if (c.name == "T_SECRET") got = read(kSecret, env()).value_or("(unset)");
    EXPECT_EQ(got, c.expected) << c.name << "=" << c.value;
    const auto warnings = take_warnings();
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    }
  }
}

TEST_F(SettingReaderTest, ALongValueIsCutInItsWarning) {
  std::string value(100 * 1024, 'a');
  // The line break sits near the start, in the part that survives the cut, so the test also shows
  // that it does not reach the warning raw.
  value[10] = '\n';
  set("T_EXACT", value);
  EXPECT_EQ(read(kExact, env()), "127.0.0.1");
  const auto warnings = take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_LT(warnings[0].size(), 400u);
  EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
  // 100 * 1024 is 102400: the note gives the size of the whole value, not of the part that was
  // kept.
  EXPECT_NE(warnings[0].find("\u2026 (102400 bytes)\" is not"), std::string::npos) << warnings[0];
}

TEST_F(SettingReaderTest, DurationsAreReadInTheirDeclaredUnit) {
  constexpr NumberSetting minutes{
      .info = {.name = "T_MINUTES", .meaning = "m"}, .fallback = 2, .unit = Unit::Minutes};
  constexpr NumberSetting ms{
      .info = {.name = "T_MS", .meaning = "m"}, .fallback = 300, .unit = Unit::Milliseconds};
  EXPECT_EQ(read_duration<std::chrono::seconds>(minutes, env()), std::chrono::seconds(120));
  EXPECT_EQ(read_duration<std::chrono::milliseconds>(ms, env()), std::chrono::milliseconds(300));
  set("T_MS", "1500");
  // 1500 ms is 1.5 s; the cast to whole seconds drops the half.
  EXPECT_EQ(read_duration<std::chrono::seconds>(ms, env()), std::chrono::seconds(1));
}

TEST_F(SettingReaderTest, OneWarningPerNameAndValue) {
  set("T_STRICT", "abc");
  // The repeated pair warns once, yet the fallback is returned on all three reads; the new value
  // further down warns again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read(kStrict, env()), 19826u);
  EXPECT_EQ(take_warnings().size(), 1u);
  set("T_STRICT", "abd");
  EXPECT_EQ(read(kStrict, env()), 19826u);
  EXPECT_EQ(take_warnings().size(), 1u);
}

// Uses no fixture, since that would put a sink in place before the read.
TEST(SettingWarningSinkTest, WarningsBeforeASinkWaitForIt) {
  auto previous = set_setting_warning_sink(nullptr);
  // An earlier test may have warned about T_STRICT and "abc"; without this the read would leave
  // nothing waiting.
  forget_setting_warnings();
  const EnvLookup env = [](const char*) -> std::optional<std::string> { return "abc"; };
  EXPECT_EQ(read(kStrict, env), 19826u);
  std::vector<std::string> got;
  set_setting_warning_sink([&](std::string_view m) { got.emplace_back(m); });
  EXPECT_EQ(got, std::vector<std::string>{"T_STRICT=\"abc\" is not a whole number; using 19826"});
  // The sink set above refers to `got`, so it must be replaced before `got` goes out of scope.
  set_setting_warning_sink(std::move(previous));
}

}  // namespace
}  // namespace virelant::base
