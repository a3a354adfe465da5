/*
 * Checks the extractors' visible contract: which status and text each bad request gets, and what
 * good input decodes to. Requests are built in memory and the extractor coroutines are driven to
 * completion by run_sync, so no socket is involved. PairRequest is the sample record; the read
 * helper sends one content type, body and limit through json_body, and the table of rejections and
 * the acceptance test both rely on it.
 */
#include "server/http/extract.hpp"

#include <gtest/gtest.h>

#include "server/http/json_record.hpp"
#include "server/http/testing.hpp"

namespace virelant::http {
namespace {

using testing::run_sync;

// A record with one required and one optional key, enough to provoke a missing, duplicate,
// mistyped, out-of-range or unknown field.
struct PairRequest {
  std::string code;
  std::optional<std::uint8_t> quality;

  static std::expected<PairRequest, std::string> from_json(const nlohmann::json& j) {
    JsonFields f(j, "PairRequest");
    auto code = f.required<std::string>("code");
    auto quality = f.optional<std::uint8_t>("quality");
    f.deny_unknown({"code", "quality"});
    // Must come before the dereference of code below, which holds a value only when the required
    // field was read.
    if (!f.ok()) return std::unexpected(f.error());
    return PairRequest{std::move(*code), quality};
  }
};

std::expected<PairRequest, Response> read(std::string content_type, std::string body,
                                          std::uint64_t limit = 1024) {
  Headers headers;
  // An empty content_type means that the header is left out altogether, not sent with an empty
  // value.
  if (!content_type.empty()) headers.add("Content-Type", std::move(content_type));
  auto request = Request::make(Method::Post, "/api/pair", std::move(headers), std::move(body));
  request.set_body_limit(limit);
  // The request is a parameter rather than a capture, so it lives in the coroutine's own frame
  // while json_body works on a reference to it.
  return run_sync([](Request req) -> boost::asio::awaitable<std::expected<PairRequest, Response>> {
    co_return co_await json_body<PairRequest>(req);
  }(std::move(request)));
}

TEST(JsonBody, RejectionsComeInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::uint64_t limit;
    std::uint16_t status;
    std::string text;
  };
  const std::string prefix422 = "Failed to deserialize the JSON body into the target type: ";
  // Each row is meant to fail for one reason, apart from the row that is wrong in two ways to pin
  // the order. The too-long body, for example, is valid JSON of 22 bytes against a limit of 10,
  // and quality 300 is a proper integer that exceeds the 255 a u8 can hold. The 400 rows leave the
  // text empty because only its prefix is compared.
  const std::vector<Case> cases = {
      {"no content type", "", R"({"code":"1"})", 1024, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "text/plain", R"({"code":"1"})", 1024, 415,
       "Expected request with `Content-Type: application/json`"},
      // The content type is judged before the body is read.
      {"wrong type and too long", "text/plain", std::string(4000, 'x'), 10, 415,
       "Expected request with `Content-Type: application/json`"},
      {"too long", "application/json", R"({"code":"12345678901"})", 10, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"not json", "application/json", "{code", 1024, 400, ""},
      {"empty", "application/json", "", 1024, 400, ""},
      {"missing key", "application/json", R"({})", 1024, 422, prefix422 + "missing field `code`"},
      {"key twice", "application/json", R"({"code":"1","code":"2"})", 1024, 422,
       prefix422 + "duplicate field `code`"},
      {"wrong type", "application/json", R"({"code":5})", 1024, 422,
       prefix422 + "code: invalid type: integer `5`, expected a string"},
      {"out of range", "application/json", R"({"code":"1","quality":300})", 1024, 422,
       prefix422 + "quality: invalid value: integer `300`, expected u8"},
      {"unknown key", "application/json", R"({"code":"1","x":1})", 1024, 422,
       prefix422 + "unknown field `x`, expected one of `code`, `quality`"},
      {"not an object", "application/json", R"([1])", 1024, 422,
       prefix422 + "invalid type: sequence, expected struct PairRequest"},
  };
  for (const auto& c : cases) {
    const auto got = read(c.content_type, c.body, c.limit);
    // ASSERT rather than EXPECT: error() may not be read when a value is present, so the test has
    // to stop here.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().status, c.status) << c.name;
    EXPECT_EQ(got.error().headers.get("content-type"), "text/plain; charset=utf-8") << c.name;
    if (c.status == 400) {
      EXPECT_TRUE(got.error().body_text().starts_with("Failed to parse the request body as JSON: "))
          << c.name;
      // The prefix is 42 characters long, so a longer text proves that the parser's reason follows
      // it.
      EXPECT_GT(got.error().body_text().size(), 42u) << c.name;
    } else {
      EXPECT_EQ(got.error().body_text(), c.text) << c.name;
    }
  }
}

TEST(JsonBody, AcceptsJsonTypesWithParametersAndSuffix) {
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.x+json"}) {
    // The spaces around the object also show that surrounding whitespace is accepted.
    const auto got = read(type, R"( {"code":"123456"} )");
    ASSERT_TRUE(got.has_value()) << type;
    EXPECT_EQ(got->code, "123456");
  }
  // A body exactly at the limit passes.
  EXPECT_TRUE(read("application/json", R"({"code":"1"})", 12).has_value());
}

TEST(JsonBody, OptionalBodyNeverRefuses) {
  auto run = [](std::string type, std::string body) {
    Headers h;
    if (!type.empty()) h.add("content-type", std::move(type));
    auto request = Request::make(Method::Post, "/api/audio/start", std::move(h), std::move(body));
    return run_sync([](Request req) -> boost::asio::awaitable<std::optional<PairRequest>> {
      co_return co_await optional_json_body<PairRequest>(req);
    }(std::move(request)));
  };
  EXPECT_FALSE(run("", "").has_value());
  EXPECT_FALSE(run("text/plain", R"({"code":"1"})").has_value());
  EXPECT_FALSE(run("application/json", "{").has_value());
  // Well-formed JSON that does not fit the record: code is missing and other is unknown.
  EXPECT_FALSE(run("application/json", R"({"other":1})").has_value());
  EXPECT_EQ(run("application/json", R"({"code":"7"})")->code, "7");
}

TEST(QueryMap, DecodesFormEncodingAndLaterValuesWin) {
  // One query covers several rules: a repeated key, plus and percent escapes, a key without a
  // value, a byte that is not valid UTF-8, and a fragment that must not end up in the last value.
  auto request = Request::make(Method::Get, "/ws?remoteCodec=H.264&a=1&a=2&sp=x+y%21&empty&bad=%FF#frag");
  const auto q = query_map(request);
  EXPECT_EQ(q.at("remoteCodec"), "H.264");
  EXPECT_EQ(q.at("a"), "2");
  EXPECT_EQ(q.at("sp"), "x y!");
  EXPECT_EQ(q.at("empty"), "");
  // The lone byte FF decodes to U+FFFD, the replacement character, whose UTF-8 form is these three
  // bytes.
  EXPECT_EQ(q.at("bad"), "\xEF\xBF\xBD");
  EXPECT_TRUE(query_map(Request::make(Method::Get, "/ws")).empty());
}

TEST(Extension, MissingExtensionIs500) {
  auto request = Request::make(Method::Get, "/");
  EXPECT_EQ(extension<int>(request).error().status, 500);
  request.extensions().insert(7);
  // The first star opens the expected and the second follows the pointer to the stored extension.
  EXPECT_EQ(**extension<int>(request), 7);
}

}  // namespace
}  // namespace virelant::http
