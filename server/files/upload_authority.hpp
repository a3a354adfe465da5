#pragma once
// Whether the caller of a quick upload may upload now: a valid session, the
// Viewer's live /ws connection when the request names it, and the
// Controller role while uploads need it. Checked under the roster lock, the
// sessions table inside it.
#include <expected>

#include "server/http/headers.hpp"
#include "server/http/response.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::files {

inline constexpr std::string_view kUploadConnectionHeader = "x-virelant-upload-connection";

// The caller's validated session token (empty where none is needed), or
// the answer to send. With `consume`, a pass with the matching connection
// identity uses up that connection's open upload-picker reservation.
std::expected<std::string, http::Response> authorize_upload(AppState& state, const http::Headers& headers,
                                                            bool consume);

// GET /api/upload/authority: 204 or the refusal, both "no-store".
http::Response upload_authority_handler(AppState& state, const http::Headers& headers);

}  // namespace virelant::files
