/*
 * Decides whether a request may upload, and answers 401, 403 or 409 when it may not.
 * authorize_upload first validates the session, then takes the roster lock and holds it to the
 * end, so the connection match, the controller check and the use of a picker reservation all see
 * the same roster. The handler runs the same checks without using anything up.
 */
#include "server/files/upload_authority.hpp"

#include <algorithm>
#include <optional>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/files/file_error.hpp"
#include "server/session/roster_lock.hpp"

namespace virelant::files {
namespace {

http::Response connection_changed() {
  return file_error_response(409, "UPLOAD_CONNECTION_CHANGED",
                             "The Viewer connection changed before the upload started.");
}
http::Response unauthorized() { return file_error_response(401, "UNAUTHORIZED", "Unauthorized"); }
http::Response not_controller() {
  return file_error_response(403, "FORBIDDEN", "Only the controller can upload files");
}

// The caller's live connection named by the header: its connection number.
std::expected<std::uint64_t, http::Response> matching_connection(AppState& state,
                                                                 const session::PresenceSessions& roster,
                                                                 const std::string& token,
                                                                 std::string_view identity) {
  std::lock_guard lock(state.sessions.mutex);
  const auto it = state.sessions.sessions.find(token);
  // The session was validated before the locks were taken, so it is looked up again here: it may
  // have ended since. Idle expiry and absolute lifetime both count, and the saturating sum keeps a
  // very long lifetime from wrapping into the past.
  const auto now = SessionClock::now();
  if (it == state.sessions.sessions.end() || now >= it->second.expires_at ||
      now >= saturating_add(it->second.created_at, state.absolute_session_lifetime_secs)) {
    return std::unexpected(unauthorized());
  }
  const auto entry =
      std::find_if(roster.sessions.begin(), roster.sessions.end(), [&](const session::ConnectedSession& s) {
        return s.session_key == token && !s.removed && s.authority && !s.authority->is_revoked();
      });
  // The session is still good here, so a missing live connection answers 409 rather than 401.
  if (entry == roster.sessions.end()) return std::unexpected(connection_changed());
  // The header must equal the recorded revision exactly; a session with none recorded matches no
  // header.
  const auto& recorded = it->second.screen_lease_revision;
  if (!recorded || !http::is_visible_ascii_or_tab(identity) || identity != *recorded)
    return std::unexpected(connection_changed());
  return entry->connection_id;
}

}  // namespace

std::expected<std::string, http::Response> authorize_upload(AppState& state, const http::Headers& headers,
                                                            bool consume) {
  auto session = authenticated_session(headers, state);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::string& token = *session;

  auto roster = session::lock_roster(state);
  std::optional<std::uint64_t> connection;
  // The header is optional: without it, or with an empty token, no connection is matched and no
  // reservation can be used up below.
  if (const auto identity = headers.get(kUploadConnectionHeader); identity && !token.empty()) {
    auto matched = matching_connection(state, *roster, token, *identity);
    if (!matched) return std::unexpected(std::move(matched.error()));
    connection = *matched;
  }
  const bool entrance = entrance_authorized(state, headers);
  // An empty token passes only when the entrance check is false and the mode needs no pairing. The
  // controller setting is not consulted for it.
  if (token.empty()) {
    if (entrance || state.mode_requires_pairing) return std::unexpected(not_controller());
  } else if (state.upload_requires_controller && !roster->is_controller(token)) {
    return std::unexpected(not_controller());
  }
  // Reached only after every refusal, so a refused upload leaves the reservation in place. One
  // that belongs to another connection, or whose deadline has come, is left alone too.
  if (consume && connection) {
    if (const auto* reserved = std::get_if<session::UploadPickerReserved>(&roster->upload_picker);
        reserved && reserved->connection_id == *connection &&
        session::LiveClock::now() < reserved->deadline) {
      roster->upload_picker = session::UploadPickerNone{};
    }
  }
  return token;
}

http::Response upload_authority_handler(AppState& state, const http::Headers& headers) {
  // Asking must not use up the reservation that the upload itself will need.
  auto allowed = authorize_upload(state, headers, false);
  http::Response answer = allowed ? http::Response::empty(204) : std::move(allowed.error());
  answer.headers.set("cache-control", "no-store");
  return answer;
}

}  // namespace virelant::files
