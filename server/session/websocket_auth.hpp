#pragma once
// Who is on a WebSocket: the time-limited session authentication of its
// first client message, shared by the /ws and /ws/audio sockets, with the
// "Direct Access runtime diagnostic" lines they both write.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/http/websocket.hpp"
#include "server/session/registration.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::session {

struct WebSocketSessionAuthMessage {
  std::string token;
  std::optional<nlohmann::json> screen_connection;  // absent or null: none
};

inline constexpr std::size_t kMaxAuthMessageBytes = 4096;
inline constexpr std::chrono::seconds kAuthDeadline{5};
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::string_view kAuthFailed = "Authentication failed";

// A text message of at most 4096 bytes holding {"type":"session_auth",
// "token":<non-empty>} (or its 3-element array form); nothing otherwise.
std::optional<WebSocketSessionAuthMessage> parse_websocket_session_auth_message(
    const http::WsMessage& message);
std::optional<ScreenConnectionRequest> parse_screen_connection_request(const nlohmann::json& value);

// One "Direct Access runtime diagnostic" line of a WebSocket route, counted
// at the caller's place; the validation result and close code only when
// given.
void ws_diagnostic(logging::Level level, logging::Words event, logging::Words route, bool direct_access,
                   bool effective_auth_required, std::optional<bool> validated = std::nullopt,
                   std::optional<std::uint16_t> close_code = std::nullopt,
                   const std::source_location& site = std::source_location::current());

struct AuthRead {
  enum class Kind { Accepted, NotRequired, Failed } kind = Kind::Failed;
  WebSocketSessionAuthMessage message;
};

// Reads and judges the first message; on failure the socket has been
// closed (or is to be dropped) and the log line written.
boost::asio::awaitable<AuthRead> read_websocket_session_auth(
    http::WebSocketConnection& ws, AppState& state, logging::Words route, bool direct_access,
    bool effective_auth_required, std::chrono::steady_clock::duration deadline_after);

// A session authenticated (session_auth_ok is on its way): the pre-session
// limits remember the client's address as a returning Viewer's.
void websocket_session_authenticated(AppState& state, bool direct_access,
                                     const boost::asio::ip::address& client_address);

struct NoSession {};

// The audio socket's handshake: the validated token, NoSession when no
// authentication is required, or failure (the socket is closed or must be
// dropped). `client_address` is the request's client, for the limits.
boost::asio::awaitable<std::expected<std::variant<std::string, NoSession>, std::monostate>>
authenticate_websocket_session(http::WebSocketConnection& ws, std::shared_ptr<AppState> state,
                               logging::Words route, bool direct_access, bool effective_auth_required,
                               const boost::asio::ip::address& client_address,
                               std::chrono::steady_clock::duration deadline = kAuthDeadline);

}  // namespace virelant::session
