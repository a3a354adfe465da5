#pragma once
// The `/ws` route: upgrade, the time-limited session authentication of the
// first client message, registration and the hand-over to the socket
// session; and the same handshake for the audio socket.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/device/rate_limit.hpp"
#include "server/http/router.hpp"
#include "server/http/websocket.hpp"
#include "server/live/registration.hpp"

namespace virelant::live {

// The per-connection input limits, read from the environment at the upgrade.
using RateLimitConfig = input::rate::RateLimits;
inline RateLimitConfig rate_limit_config_from_env() { return RateLimitConfig::from_env(); }

struct WebSocketSessionAuthMessage {
  std::string token;
  std::optional<nlohmann::json> screen_connection;  // absent or null: none
};

inline constexpr std::size_t kMaxAuthMessageBytes = 4096;
inline constexpr std::chrono::seconds kAuthDeadline{5};

// A text message of at most 4096 bytes holding {"type":"session_auth",
// "token":<non-empty>} (or its 3-element array form); nothing otherwise.
std::optional<WebSocketSessionAuthMessage> parse_websocket_session_auth_message(const http::WsMessage& message);
std::optional<ScreenConnectionRequest> parse_screen_connection_request(const nlohmann::json& value);

struct LiveRouteOptions {
  std::chrono::steady_clock::duration auth_deadline = kAuthDeadline;
};

// Mounts GET /ws.
void mount_live_routes(http::Router& router, const std::shared_ptr<AppState>& state, LiveRouteOptions options = {});

struct NoSession {};

// The audio socket's handshake: the validated token, NoSession when no
// authentication is required, or failure (the socket is closed or must be
// dropped).
boost::asio::awaitable<std::expected<std::variant<std::string, NoSession>, std::monostate>>
authenticate_websocket_session(http::WebSocketConnection& ws, std::shared_ptr<AppState> state, std::string_view route,
                               bool direct_access, bool effective_auth_required,
                               std::chrono::steady_clock::duration deadline = kAuthDeadline);

}  // namespace virelant::live
