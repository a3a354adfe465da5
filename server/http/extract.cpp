/*
 * Turns a request's headers, body, query and path parameters into values, or into a finished
 * rejection that the caller passes on. For JSON, json_text checks the content type and reads the
 * body, and parse_json_body makes a value of the text; json_value chains the two, and the typed
 * readers in the header reuse the same steps. The first step to fail ends the chain and decides
 * the status.
 */
#include "server/http/extract.hpp"

#include <nlohmann/json.hpp>

#include "server/http/url.hpp"
#include "shared/base/strict_json.hpp"

namespace virelant::http {
bool is_json_content_type(const Headers& headers) {
  const auto value = headers.get("content-type");
  if (!value) return false;
  auto essence = trim_ows(value->substr(0, value->find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The size check refuses a bare "+json" with nothing before the suffix; "vnd.x+json" passes,
  // since its last five characters match.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

Response body_error_response(const BodyError& error) {
  if (error.kind == BodyErrorKind::LengthLimitExceeded)
    return Response::text(413, std::string(kBodyLimitRejection));
  return Response::text(400, "Failed to buffer the request body: " + error.message);
}

Response json_data_rejection(std::string_view reason) {
  return Response::text(422, std::string(kJsonDataRejectionPrefix) + std::string(reason));
}

boost::asio::awaitable<std::expected<std::string, Response>> json_text(Request& request) {
  // Judged before read_body, so a request of the wrong type gets 415 even when its body is also
  // too long.
  if (!is_json_content_type(request.headers())) {
    co_return std::unexpected(Response::text(415, std::string(kJsonContentTypeRejection)));
  }
  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(body_error_response(body.error()));
  co_return std::move(*body);
}

std::expected<nlohmann::json, Response> parse_json_body(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed) {
    // Text can be well-formed JSON and still be refused here, as with a key given twice; that is a
    // data error and gets 422, while broken syntax gets 400.
    if (parsed.error().is_data_error()) return std::unexpected(json_data_rejection(parsed.error().message));
    return std::unexpected(
        Response::text(400, std::string(kJsonSyntaxRejectionPrefix) + parsed.error().message));
  }
  return std::move(*parsed);
}

boost::asio::awaitable<std::expected<nlohmann::json, Response>> json_value(Request& request) {
  auto text = co_await json_text(request);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return co_await read_json_text(std::move(*text), [](std::string_view t) { return parse_json_body(t); });
}

boost::asio::awaitable<std::expected<std::string, Response>> raw_body(Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(body_error_response(body.error()));
  co_return std::move(*body);
}

std::map<std::string, std::string> query_map(const Request& request) {
  const auto q = request.query();
  if (!q) return {};
  return parse_query_map(*q);
}

std::expected<std::string_view, Response> path_param(const Request& request, std::string_view name) {
  if (auto v = request.path_param(name)) return *v;
  return std::unexpected(Response::text(500, "No path parameter named `" + std::string(name) + "`"));
}

}  // namespace virelant::http
