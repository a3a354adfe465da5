#pragma once
// The visitor's side of Direct Access: the secret entrance link that turns
// a browser into an entrance-authorized one, and the status and redeem
// routes of the pending connection it makes by pairing. Every refusal is
// the uniform 404, so an outsider learns nothing from a failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/headers.hpp"
#include "server/http/response.hpp"

namespace virelant {
struct AppState;
}
namespace virelant::request_security {
struct RequestSecurityContext;
}

namespace virelant::direct_access {

inline constexpr std::string_view kEntranceCookieName = "virelant_entrance";
inline constexpr std::string_view kPendingTokenHeader = "x-virelant-pending-token";
inline constexpr std::uint64_t kRedeemBodyLimit = 1024;

// GET /c/:secret. `uri_path` only feeds the redacted log text.
http::Response entrance_handler(AppState& state, const request_security::RequestSecurityContext& context,
                                std::string_view secret, std::string_view uri_path);

// GET /api/direct-access/pending/:pending_id.
http::Response pending_status_handler(AppState& state,
                                      const request_security::RequestSecurityContext& context,
                                      std::string_view pending_id, const http::Headers& headers);

// POST /api/direct-access/pending/:pending_id/redeem (the body is not read).
http::Response pending_redeem_handler(AppState& state,
                                      const request_security::RequestSecurityContext& context,
                                      std::string_view pending_id, const http::Headers& headers);

// 303 to `location` with the no-cache headers and the cookie
// "<name>=<token>; HttpOnly; SameSite=Lax; Path=/; Max-Age=<max_age>", and
// "; Secure" for a request forwarded over HTTPS.
http::Response cookie_redirect(std::string_view location, std::string_view cookie_name,
                               std::string_view token, std::uint64_t max_age, bool secure);

// The first value of `name` when it is tab or visible ASCII only.
std::optional<std::string> visible_header(const http::Headers& headers, std::string_view name);

}  // namespace virelant::direct_access
