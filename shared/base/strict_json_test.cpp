/*
 * Pins down what the JSON readers accept and the exact text, position and kind of their errors.
 * Most tests run a table of inputs through one reader and compare each result with the expected
 * text. An ASSERT on the std::expected comes before its value or error is used, because reading
 * the side that is not there is undefined. A failed ASSERT leaves the whole test, so the cases
 * after it in the table do not run.
 */
#include "shared/base/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelant::base {
namespace {

TEST(StrictJson, AcceptsValidDocuments) {
  struct Case {
    std::string_view text;
    const char* dump;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {" \t\r\n{\"a\":1}\n", "{\"a\":1}"},
      {"[1,-2,1.5,true,false,null,\"x\"]", "[1,-2,1.5,true,false,null,\"x\"]"},
      {"[{\"a\":1},{\"a\":2}]", "[{\"a\":1},{\"a\":2}]"},  // the same key in sibling objects
      {"{\"a\":{\"a\":{}}}", "{\"a\":{\"a\":{}}}"},        // and in nested ones
      {"{\"\":0}", "{\"\":0}"},
      {"\"caf\xc3\xa9 \\u00e9\"", "\"caf\xc3\xa9 \xc3\xa9\""},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_strict(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when there is an
    // error to read.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->dump(), c.dump);
  }
}

TEST(StrictJson, ReportsSyntaxErrorsInSerdeWording) {
  using K = JsonErrorKind;
  struct Case {
    std::string_view text;
    const char* message;
    std::size_t line, column;
    JsonErrorKind kind;
  };
  // Columns count bytes through the one that stopped the parser. In {"a":1 "b":2} the unexpected
  // token "b" is read whole before it is refused, so the column is 10, its closing quote, and not
  // 8. "[" and "[1," differ on purpose: after a comma a value is owed, while right after the
  // bracket the list could still have closed.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", 1, 0, K::Eof},
      {"x", "expected value at line 1 column 1", 1, 1, K::Syntax},
      {"{", "EOF while parsing an object at line 1 column 1", 1, 1, K::Eof},
      {"{ ", "EOF while parsing an object at line 1 column 2", 1, 2, K::Eof},
      {"[", "EOF while parsing a list at line 1 column 1", 1, 1, K::Eof},
      {"[1,", "EOF while parsing a value at line 1 column 3", 1, 3, K::Eof},
      {"\"abc", "EOF while parsing a string at line 1 column 4", 1, 4, K::Eof},
      {"{} x", "trailing characters at line 1 column 4", 1, 4, K::Syntax},
      {"{\"a\":1}\n}", "trailing characters at line 2 column 1", 2, 1, K::Syntax},
      {"[1,]", "trailing comma at line 1 column 4", 1, 4, K::Syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", 1, 8, K::Syntax},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", 1, 6, K::Syntax},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10", 1, 10, K::Syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", 1, 4, K::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", 1, 2, K::Syntax},
      {"trux", "expected ident at line 1 column 4", 1, 4, K::Syntax},
      {"{\n\"a\":\n}", "expected value at line 3 column 1", 3, 1, K::Syntax},
      {"\"a\\qb\"", "invalid escape at line 1 column 4", 1, 4, K::Syntax},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 8", 1, 8, K::Syntax},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", 1,
       3, K::Syntax},
      {"1e400", "number out of range at line 1 column 5", 1, 5, K::Syntax},
      {"/*c*/1", "expected value at line 1 column 1", 1, 1, K::Syntax},          // no comments
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", 1, 1, K::Syntax},  // no byte-order mark
      {"\"\xff\"", "invalid unicode code point at line 1 column 2", 1, 2, K::Syntax},
      {"{\"a\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 7", 1, 7, K::Syntax},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_strict(c.text);
    // PrintToString escapes control and non-ASCII bytes, so that the failing input can be read in
    // the log.
    ASSERT_FALSE(parsed) << ::testing::PrintToString(std::string(c.text));
    const JsonError& e = parsed.error();
    EXPECT_EQ(e.message, c.message) << ::testing::PrintToString(std::string(c.text));
    EXPECT_EQ(e.line, c.line) << c.message;
    EXPECT_EQ(e.column, c.column) << c.message;
    EXPECT_EQ(e.kind, c.kind) << c.message;
  }
}

TEST(StrictJson, RefusesADuplicateKeyAtAnyDepth) {
  struct Case {
    std::string_view text;
    const char* message;
  };
  // The repeats differ in depth, in spelling and in the type of their values, and the last pair
  // has another key in between. The key alone decides.
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"{\"x\":{\"a\":1,\"b\":[{\"c\":1,\"c\":2}]}}", "duplicate field `c`"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate field `a`"},  // equal once unescaped
      {"{\"a\":{},\"b\":1,\"a\":[]}", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_TRUE(parsed.error().is_data_error());
  }
  // Data errors leave the position out of their text but still fill in line and column. The
  // refusal comes once the key's closing quote is read and before the colon, hence column 3 on the
  // second line.
  const auto where = parse_json_strict("{\"a\":1,\n\"a\":2}");
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error().line, 2u);
  EXPECT_EQ(where.error().column, 3u);  // just after the repeated key
}

TEST(StrictJson, LimitsNesting) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly 128 levels must pass; one more is refused as soon as the 129th bracket is read, which
  // gives column 129 below.
  EXPECT_TRUE(parse_json_strict(nested(kJsonMaxDepth, '[', ']')));

  const auto too_deep = parse_json_strict(nested(kJsonMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // The <= makes 129 objects. With the value and all closing braces added the text is well formed,
  // so only its depth can be the reason for refusal.
  for (std::size_t i = 0; i <= kJsonMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_FALSE(parse_json_strict(objects + "1" + std::string(kJsonMaxDepth + 1, '}')));

  // Hostile input stops at the limit instead of exhausting anything.
  EXPECT_FALSE(parse_json_strict(std::string(1'000'000, '[')));
}

TEST(StrictJson, OptionsLetKeysComeTwiceAndWatchTheOutermostOnes) {
  JsonReadOptions lax;
  lax.allow_duplicate_keys = true;
  // The later value replaces the earlier one even when the type changes: a goes from 1 to {}, and
  // the inner c from 1 to [2].
  const auto last_wins = parse_json_strict("{\"a\":1,\"b\":{\"c\":1,\"c\":[2]},\"a\":{}}", lax);
  ASSERT_TRUE(last_wins) << last_wins.error().message;
  EXPECT_EQ(last_wins->dump(), "{\"a\":{},\"b\":{\"c\":[2]}}");
  EXPECT_FALSE(parse_json_strict(std::string(kJsonMaxDepth + 1, '['), lax)) << "the depth limit stays";

  std::vector<std::string> seen;
  JsonReadOptions watched;
  // Holds `seen` by reference, so each parse with these options appends to the same list. That is
  // why the list is compared before the next parse runs.
  watched.top_level_key = [&seen](std::string_view key) -> std::optional<std::string> {
    seen.emplace_back(key);
    if (key == "no") return std::string("refused `no`");
    return std::nullopt;
  };
  // The "no" here lies in an object inside an array, out of the hook's sight, so the document
  // passes; as an outermost key it is refused below.
  EXPECT_TRUE(parse_json_strict("{\"z\":{\"inner\":1},\"a\":[{\"no\":1}]}", watched));
  EXPECT_EQ(seen, (std::vector<std::string>{"z", "a"})) << "only the outermost object's keys";
  const auto refused = parse_json_strict("{\"a\":1,\"no\":2}", watched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused `no`");
  EXPECT_TRUE(refused.error().is_data_error());
}

TEST(StrictJson, OrderedValuesKeepTheKeysAsGiven) {
  // The keys are given out of alphabetical order at both levels; the default type would dump a
  // before b and c before d.
  const auto ordered = parse_json_strict<nlohmann::ordered_json>("{\"b\":1,\"a\":{\"d\":[],\"c\":null}}");
  ASSERT_TRUE(ordered) << ordered.error().message;
  EXPECT_EQ(ordered->dump(), "{\"b\":1,\"a\":{\"d\":[],\"c\":null}}");
  EXPECT_EQ(parse_json_strict<nlohmann::ordered_json>("{\"a\":1,\"a\":2}").error().message,
            "duplicate field `a`");
  // Brackets are balanced, so this checks that the depth limit holds for the second instantiation
  // too.
  EXPECT_FALSE(parse_json_strict<nlohmann::ordered_json>(std::string(kJsonMaxDepth + 1, '[') +
                                                         std::string(kJsonMaxDepth + 1, ']')));
}

TEST(StrictJson, ObjectReaderWantsAnObjectOnTop) {
  EXPECT_TRUE(parse_json_object_strict(" {\"a\":[]} "));
  struct Case {
    std::string_view text;
    const char* message;
  };
  // Each text is a valid document on its own, so the refusal is about the shape of the value and
  // counts as a Data error.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected an object"},
      {" 1", "invalid type: integer, expected an object"},
      {"null", "invalid type: null, expected an object"},
      {"\"{}\"", "invalid type: string, expected an object"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_object_strict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_TRUE(parsed.error().is_data_error());
  }
  // Syntax errors keep their own text.
  EXPECT_EQ(parse_json_object_strict("{").error().kind, JsonErrorKind::Eof);
}

}  // namespace
}  // namespace virelant::base
