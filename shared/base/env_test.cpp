/*
 * Tests the environment readers from two sides. The fixture's tests put raw values into one real
 * environment variable and read it back, through a flag or number setting or through env_text and
 * env_is_set. The plain tests hand string views straight to the number parser and the UTF-8
 * checker, so their input can hold a zero byte, which an environment value cannot.
 */
#include "shared/base/env.hpp"
#include "shared/base/setting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace virelant::base {
namespace {

constexpr const char* kVar = "VIRELANT_TEST_ENV_READER";
// Differs from every number the table expects from a successful parse, so a result of 7777 can
// only mean the fallback was taken.
constexpr std::uint64_t kDefault = 7777;
// The readers of the settings list, over the real process environment.
constexpr FlagSetting kFlag{.info = {.name = kVar, .meaning = "m"}};
constexpr NumberSetting kNumber{.info = {.name = kVar, .meaning = "m"}, .fallback = kDefault};

class EnvTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable must not outlive the test that
  // set it.
  void TearDown() override { ::unsetenv(kVar); }
  // The final 1 lets setenv overwrite; without it, a table's second row would still read the first
  // row's value.
  static void set(const std::string& value) { ::setenv(kVar, value.c_str(), 1); }
};

TEST_F(EnvTest, FlagIsTrueOnlyForTheThreeExactWords) {
  struct Case {
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {"1", true},    {"yes", true}, {"true", true}, {"True", false}, {"TRUE", false},
      {"YES", false}, {" 1", false}, {"1 ", false},  {"0", false},    {"no", false},
      {"", false},    {"on", false}, {"11", false},  {"\xff", false}, {"true\n", false},
  };
  for (const auto& c : cases) {
    set(c.value);
    EXPECT_EQ(read(kFlag), c.expected) << "value \"" << c.value << "\"";
  }
  ::unsetenv(kVar);
  EXPECT_FALSE(read(kFlag));
}

TEST_F(EnvTest, NumberAcceptsOnlyPlainDecimalThatFits) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must give the
  // fallback, not wrap to 0. Leading zeros do not mean octal.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", kDefault},
      {"99999999999999999999", kDefault},
      {"", kDefault},
      {"+", kDefault},
      {"++1", kDefault},
      {"-1", kDefault},
      {"-0", kDefault},
      {" 8", kDefault},
      {"8 ", kDefault},
      {"80a", kDefault},
      {"0x10", kDefault},
      {"1_000", kDefault},
      {"1e3", kDefault},
      {"\xef\xbc\x91", kDefault},  // full-width digit one
  };
  for (const auto& c : cases) {
    set(c.value);
    EXPECT_EQ(read(kNumber), c.expected) << "value \"" << c.value << "\"";
  }
  ::unsetenv(kVar);
  EXPECT_EQ(read(kNumber), kDefault);
}

TEST(ParseU64Strict, StopsAtNothingButTheEnd) {
  EXPECT_EQ(parse_u64_strict("65535"), 65535u);
  // The explicit length keeps the zero byte in the view: a parser that stopped there, as at a C
  // string's end, would return 1.
  EXPECT_EQ(parse_u64_strict(std::string_view("1\0", 2)), std::nullopt);
  EXPECT_EQ(parse_u64_strict(std::string_view("12", 1)), 1u);
}

TEST_F(EnvTest, TextNeedsValidUtf8AndIsSetDoesNot) {
  set("caf\xc3\xa9");
  EXPECT_EQ(env_text(kVar), std::optional<std::string>("caf\xc3\xa9"));
  EXPECT_TRUE(env_is_set(kVar));

  set("caf\xe9");
  // 0xe9 opens a three-byte UTF-8 sequence but nothing follows it, so the text is refused while
  // the variable still counts as set.
  EXPECT_EQ(env_text(kVar), std::nullopt);
  EXPECT_TRUE(env_is_set(kVar));

  set("");
  EXPECT_EQ(env_text(kVar), std::optional<std::string>(""));

  ::unsetenv(kVar);
  EXPECT_EQ(env_text(kVar), std::nullopt);
  EXPECT_FALSE(env_is_set(kVar));
}

TEST(IsValidUtf8, RejectsEveryMalformedForm) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal, so "\0" is one byte of text, not an empty
  // view.
  const Case cases[] = {
      {""sv, true},
      {"plain ascii"sv, true},
      {"\0"sv, true},
      {"\xc3\xa9"sv, true},           // é
      {"\xe2\x82\xac"sv, true},       // €
      {"\xf0\x9f\x98\x80"sv, true},   // emoji
      {"\xf4\x8f\xbf\xbf"sv, true},   // U+10FFFF
      {"\xed\x9f\xbf"sv, true},       // U+D7FF, just below the surrogates
      {"\xc0\x80"sv, false},          // overlong NUL
      {"\xc1\xbf"sv, false},          // overlong
      {"\xe0\x80\x80"sv, false},      // overlong three bytes
      {"\xf0\x80\x80\x80"sv, false},  // overlong four bytes
      {"\xed\xa0\x80"sv, false},      // surrogate U+D800
      {"\xf4\x90\x80\x80"sv, false},  // U+110000
      {"\xf5\x80\x80\x80"sv, false},
      {"\xff"sv, false},
      {"\x80"sv, false},           // lone continuation byte
      {"\xe2\x82"sv, false},       // truncated
      {"a\xf0\x9f\x98"sv, false},  // truncated at the end
      {"\xe2\x28\xa1"sv, false},   // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace virelant::base
