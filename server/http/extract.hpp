#pragma once
// Typed extractors: each either yields the value a handler asked for or the
// framework's rejection answer, which the handler returns unchanged.
//
//   auto body = co_await http::json_body<PairRequest>(req);
//   if (!body) co_return std::move(body.error());
//
// JSON bodies are refused in this order: 415 when the content type is not
// JSON, 413 when the body is longer than the limit in force, 400 when it is
// not JSON, 422 when it does not fit the record (a key given twice included).
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "shared/async/blocking_pool.hpp"

namespace virelant::http {

inline constexpr std::string_view kJsonContentTypeRejection =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxRejectionPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataRejectionPrefix =
    "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kBodyLimitRejection =
    "Failed to buffer the request body: length limit exceeded";

// A record read from JSON by a strict deserializer. The error text names the
// offending key, e.g. "missing field `code`" (see json_record.hpp).
template <class T>
concept JsonRecord = requires(const nlohmann::json& j) {
  { T::from_json(j) } -> std::same_as<std::expected<T, std::string>>;
};

// "application/json" or "application/<anything>+json", parameters ignored.
bool is_json_content_type(const Headers& headers);

// The answer for a body that could not be read.
Response body_error_response(const BodyError& error);

// Bodies longer than this are parsed on the blocking pool, so that a large
// body never holds up the event loop.
inline constexpr std::size_t kInlineJsonParseBytes = 16 * 1024;

// Whether a JSON text of `bytes` is parsed where it arrived; a longer one
// goes to the blocking pool. Every reader of client JSON draws the same line.
constexpr bool parses_json_inline(std::size_t bytes) noexcept { return bytes <= kInlineJsonParseBytes; }

// Content type and body checks; the body's text.
boost::asio::awaitable<std::expected<std::string, Response>> json_text(Request& request);
// The syntax check of a body's text; the parsed value.
std::expected<nlohmann::json, Response> parse_json_body(std::string_view text);

// Content type, body and syntax checks; the parsed value. Shared by the
// typed readers below.
boost::asio::awaitable<std::expected<nlohmann::json, Response>> json_value(Request& request);

// 422 with the deserializer's reason.
Response json_data_rejection(std::string_view reason);

template <JsonRecord T>
std::expected<T, Response> json_record_of(std::string_view text) {
  auto value = parse_json_body(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = T::from_json(*value);
  if (!record) return std::unexpected(json_data_rejection(record.error()));
  return std::move(*record);
}

// `read` of the body's text: here for a short body, on the blocking pool
// for a long one.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F, std::string_view>> read_json_text(std::string text, F read) {
  if (parses_json_inline(text.size())) co_return read(std::string_view(text));
  auto work = [text = std::move(text), read = std::move(read)] { return read(std::string_view(text)); };
  co_return co_await async::run_blocking(std::move(work));
}

template <JsonRecord T>
boost::asio::awaitable<std::expected<T, Response>> json_body(Request& request) {
  auto text = co_await json_text(request);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return co_await read_json_text(std::move(*text),
                                    [](std::string_view t) { return json_record_of<T>(t); });
}

// A JSON body that never refuses the request: absent, of another type,
// malformed, too long or of the wrong shape all give none.
template <JsonRecord T>
boost::asio::awaitable<std::optional<T>> optional_json_body(Request& request) {
  auto record = co_await json_body<T>(request);
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

// The raw body bytes within the limit in force; 413 past it.
boost::asio::awaitable<std::expected<std::string, Response>> raw_body(Request& request);

// The query string as a map (see parse_query_map); empty without a query.
std::map<std::string, std::string> query_map(const Request& request);

// A path parameter of the matched route; 500 when the route has none of that
// name (a route/handler mismatch).
std::expected<std::string_view, Response> path_param(const Request& request, std::string_view name);

// A request extension that an outer layer must have attached; 500 when it
// is missing.
template <class T>
std::expected<const T*, Response> extension(const Request& request) {
  if (const T* value = request.extensions().get<T>()) return value;
  return std::unexpected(Response::text(500, "Missing request extension"));
}

}  // namespace virelant::http
