/*
 * Builds the shared JSON error reply and narrows the core session lookup to either a non-empty
 * token or a finished 401 that a route can return as it stands.
 */
#include "server/device/device_http.hpp"

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/direct_access_gate.hpp"
#include "server/core/request_security.hpp"
#include "server/core/sessions.hpp"

namespace virelant::device {

http::Response error_response(std::uint16_t status, std::string_view code, std::string_view message) {
  // ordered_json keeps insertion order, so "code" is written before "error". dump() throws if
  // either text is not valid UTF-8.
  const nlohmann::ordered_json body = {{"code", code}, {"error", message}};
  return http::Response::json_text(status, body.dump());
}

std::expected<std::string, http::Response> authenticated_session(const http::Headers& headers,
                                                                 AppState& state) {
  auto session = virelant::authenticated_session(headers, state);
  // A lookup that succeeds with an empty token is refused exactly like a failed one.
  if (!session || session->empty()) {
    return std::unexpected(error_response(401, "UNAUTHORIZED", "Authentication required"));
  }
  return std::move(*session);
}

}  // namespace virelant::device
