#include "shared/base/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace virelant::base {
namespace {

TEST(LogTextTest, EscapesEveryClassOfHiddenCharacterAndNothingElse) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      // Clean text, quotes and backslashes stay as they are.
      {"", ""},
      {"plain ASCII: a=1 \"q\" \\ ~", "plain ASCII: a=1 \"q\" \\ ~"},
      {"caf\u00e9 \u65e5\u672c \U0001F600 \u00a0\u2026", "caf\u00e9 \u65e5\u672c \U0001F600 \u00a0\u2026"},
      // C0 controls and DEL.
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0", 1), "\\0"},
      {"\x1b]0;pwned\x07\x1b[2J", "\\u{1b}]0;pwned\\u{7}\\u{1b}[2J"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      // C1 controls: the one-byte CSI among them.
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       "\\u{80}\\u{9b}2J\\u{9f}"},
      // Characters that reorder or hide text; their neighbours stay.
      {"\u061c\u200a\u200b\u200f\u2010", "\\u{61c}\u200a\\u{200b}\\u{200f}\u2010"},
      {"\u2027\u2028\u2029\u202a\u202e\u202f", "\u2027\\u{2028}\\u{2029}\\u{202a}\\u{202e}\u202f"},
      {"\u205f\u2060\u2066\u2069\u2070\ufeff\ufeffx",
       "\u205f\\u{2060}\\u{2066}\\u{2069}\u2070\\u{feff}\\u{feff}x"},
      // Default-ignorable code points and annotation marks, each range at
      // both ends, with the visible characters just outside it.
      {"\u00ac\u00ad\u00ae", "\u00ac\\u{ad}\u00ae"},
      {"\u034e\u034f\u0350", "\u034e\\u{34f}\u0350"},
      {"\u115e\u115f\u1160\u1161", "\u115e\\u{115f}\\u{1160}\u1161"},
      {"\u17b3\u17b4\u17b5\u17b6", "\u17b3\\u{17b4}\\u{17b5}\u17b6"},
      {"\u180a\u180b\u180e\u180f\u1810", "\u180a\\u{180b}\\u{180e}\\u{180f}\u1810"},
      {"\u206a\u206f", "\\u{206a}\\u{206f}"},
      {"\u3163\u3164\u3165", "\u3163\\u{3164}\u3165"},
      {"\ufdff\ufe00\ufe0f\ufe10", "\ufdff\\u{fe00}\\u{fe0f}\ufe10"},
      {"\uff9f\uffa0\uffa1", "\uff9f\\u{ffa0}\uffa1"},
      {"\uffef\ufff0\ufff8\ufff9\ufffb\ufffc", "\uffef\\u{fff0}\\u{fff8}\\u{fff9}\\u{fffb}\ufffc"},
      {"\U0001bc9f\U0001bca0\U0001bca3\U0001bca4", "\U0001bc9f\\u{1bca0}\\u{1bca3}\U0001bca4"},
      {"\U0001d172\U0001d173\U0001d17a\U0001d17b", "\U0001d172\\u{1d173}\\u{1d17a}\U0001d17b"},
      {"\U000dffff\U000e0000\U000e0001\U000e007f\U000e0fff\U000e1000",
       "\U000dffff\\u{e0000}\\u{e0001}\\u{e007f}\\u{e0fff}\U000e1000"},
      // Bytes that are not UTF-8: lone, truncated, overlong, surrogate.
      {"\xff", "\\xff"},
      {"a\xe2\x80", "a\\xe2\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\x80"
       "ok\xf4\x90\x80\x80",
       "\\x80ok\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_line_text(c.text), c.escaped) << c.text;
    EXPECT_EQ(is_plain_line_text(c.text), c.text == c.escaped) << c.text;
    // Escaped text is plain: escaping twice changes nothing more.
    EXPECT_EQ(escape_line_text(c.escaped), c.escaped) << c.text;
  }
}

TEST(LogTextTest, QuotesOptionEscapesQuotesAndBackslashes) {
  EXPECT_EQ(escape_line_text("a\"b\\c\n", {.quotes = true}), "a\\\"b\\\\c\\n");
}

TEST(LogTextTest, BudgetCutsAtAWholeEscapeAndNamesTheSize) {
  EXPECT_EQ(escape_line_text("abcdef", {.budget = 6}), "abcdef");
  EXPECT_EQ(escape_line_text("abcdefg", {.budget = 6}), "abcdef\u2026 (7 bytes)");
  // "\u{1b}" takes six bytes: it goes out whole or not at all.
  EXPECT_EQ(escape_line_text("abc\x1b", {.budget = 8}), "abc\u2026 (4 bytes)");
  EXPECT_EQ(escape_line_text("ab\u00e9", {.budget = 3}), "ab\u2026 (4 bytes)");
}

TEST(LogTextTest, BoundCutsLongTextAtACharacterBoundary) {
  EXPECT_EQ(bound_text("short"), "short");
  EXPECT_EQ(bound_text(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(bound_text(std::string(257, 'a')), std::string(256, 'a') + "\u2026 (257 bytes)");
  // The cut would fall inside the three bytes of U+20AC: it moves before them.
  const std::string euro = std::string(255, 'a') + "\u20ac" + "tail";
  EXPECT_EQ(bound_text(euro), std::string(255, 'a') + "\u2026 (262 bytes)");
  EXPECT_EQ(bound_text("\u00e9\u00e9", 3), "\u00e9\u2026 (4 bytes)");
  // Bytes that are not UTF-8 are cut where the limit says.
  EXPECT_EQ(bound_text(std::string(300, '\xff'), 4), "\xff\xff\xff\xff\u2026 (300 bytes)");
  const auto mib = bound_text(std::string(1 << 20, 'x'));
  EXPECT_EQ(mib.size(), 256 + std::string("\u2026 (1048576 bytes)").size());
}

}  // namespace
}  // namespace virelant::base
