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

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace virelant::http {

inline constexpr std::string_view kJsonContentTypeRejection =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxRejectionPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataRejectionPrefix =
    "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kBodyLimitRejection = "Failed to buffer the request body: length limit exceeded";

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

// Content type, body and syntax checks; the parsed value. Shared by the
// typed readers below.
boost::asio::awaitable<std::expected<nlohmann::json, Response>> json_value(Request& request);

// 422 with the deserializer's reason.
Response json_data_rejection(std::string_view reason);

template <JsonRecord T>
boost::asio::awaitable<std::expected<T, Response>> json_body(Request& request) {
  auto value = co_await json_value(request);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto record = T::from_json(*value);
  if (!record) co_return std::unexpected(json_data_rejection(record.error()));
  co_return std::move(*record);
}

// A JSON body that never refuses the request: absent, of another type,
// malformed, too long or of the wrong shape all give none.
template <JsonRecord T>
boost::asio::awaitable<std::optional<T>> optional_json_body(Request& request) {
  auto value = co_await json_value(request);
  if (!value) co_return std::nullopt;
  auto record = T::from_json(*value);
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
