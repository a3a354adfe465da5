/*
 * Takes a WebSocket request on /ws from upgrade to running session. The route handler gathers what
 * it needs from the request into UpgradeParams, and run_viewer_connection then works in a fixed
 * order: authenticate, register, answer session_auth_ok, announce presence, hand over to
 * handle_socket. A connection that fails before registration leaves nothing in the roster; one
 * that fails after it has to be finished through ConnectionLifecycle.
 */
#include "server/live/ws_handler.hpp"

#include <algorithm>

#include "server/core/app_state.hpp"
#include "server/core/request_security.hpp"
#include "server/http/extract.hpp"
#include "server/live/connection_lifecycle.hpp"
#include "server/live/socket_session.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRegistrationRejected = "Screen registration rejected";

// Holds copies, not views into the request, because the connection goes on after the upgrade
// response has been returned.
struct UpgradeParams {
  std::optional<std::string> user_agent;
  bool h264 = false;
  bool direct_access = false;
  bool effective_auth_required = false;
  boost::asio::ip::address client_address;
};

boost::asio::awaitable<void> run_viewer_connection(std::shared_ptr<http::WebSocketConnection> ws,
                                                   std::shared_ptr<AppState> state, UpgradeParams params,
                                                   RateLimitConfig limits, Clock::duration auth_deadline) {
  auto auth = co_await session::read_websocket_session_auth(*ws, *state, "/ws", params.direct_access,
                                                            params.effective_auth_required, auth_deadline);
  if (auth.kind == session::AuthRead::Kind::Failed) co_return;
  const bool has_session = auth.kind == session::AuthRead::Kind::Accepted;
  // A connection admitted without a session still needs a key of its own for registration, so it
  // gets a fresh token.
  const std::string key = has_session ? auth.message.token : generate_session_token();
  std::optional<session::ScreenConnectionRequest> screen;
  if (has_session && auth.message.screen_connection) {
    // A screenConnection that was sent but does not parse ends the connection; it is not treated
    // as if it were absent.
    screen = session::parse_screen_connection_request(*auth.message.screen_connection);
    if (!screen) {
      co_await ws->close(session::kPolicyViolation, session::kAuthFailed);
      co_return;
    }
  }
  std::optional<std::string_view> ua;
  if (params.user_agent) ua = *params.user_agent;
  auto registration = session::register_connection(*state, key, has_session, ua, screen);
  if (!registration) {
    co_await ws->close(registration.error(), kRegistrationRejected);
    co_return;
  }
  const std::uint64_t connection_id = registration->connection_id;
  nlohmann::json ok;  // sorted keys
  ok["type"] = "session_auth_ok";
  ok["screenLeaseRevision"] = registration->screen_lease_revision;
  const std::string answer = ok.dump();
  // Done before the answer goes out, so a client that has read session_auth_ok can count on its
  // address having been recorded.
  if (has_session) {
    session::websocket_session_authenticated(*state, params.direct_access, params.client_address);
  }
  auto sent = co_await ws->send_text(answer);
  if (!sent) {
    // The connection is registered by now but has no tasks that could end it, so a plain return
    // would skip its finish.
    co_await ConnectionLifecycle::finish_before_tasks(
        std::make_unique<ConnectionLifecycle>(state, key, connection_id));
    co_return;
  }
  session::ws_diagnostic(Level::Info, "da_ws_auth_succeeded", "/ws", params.direct_access,
                         params.effective_auth_required, has_session);
  session::broadcast_presence(*state);
  SocketSessionParams session;
  session.connection_id = connection_id;
  session.session_key = key;
  session.has_session = has_session;
  session.user_agent = params.user_agent;
  session.h264_requested = params.h264;
  session.direct_access = params.direct_access;
  session.effective_auth_required = params.effective_auth_required;
  co_await handle_socket(std::move(ws), std::move(state), std::move(session), limits);
}

}  // namespace

void mount_live_routes(http::Router& router, const std::shared_ptr<AppState>& state,
                       LiveRouteOptions options) {
  router.get("/ws", [state, options](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const auto* context = req.extensions().get<request_security::RequestSecurityContext>();
    if (!context) co_return http::Response::text(500, "Missing request extension");
    auto upgrade = http::WebSocketUpgrade::from_request(req);
    if (!upgrade) co_return std::move(upgrade.error());
    UpgradeParams params;
    if (auto ua = req.headers().get("user-agent")) {
      const std::string_view v = *ua;
      // One byte outside tab and 0x20 to 0x7E drops the whole header value, leaving user_agent
      // unset. Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
      if (std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
        params.user_agent = std::string(v);
    }
    const auto query = http::query_map(req);
    if (auto codec = query.find("remoteCodec"); codec != query.end()) {
      std::string lower = codec->second;
      // Lowers ASCII letters only, independent of the locale: "H.264" becomes "h.264" and matches
      // below.
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      params.h264 = lower == "h264" || lower == "h.264" || lower == "video";
    }
    using request_security::RequestAuthority;
    // Any one of the three is enough: either endpoint authority, or an authorized entrance.
    params.direct_access = context->authority == RequestAuthority::ActiveEndpoint ||
                           context->authority == RequestAuthority::InactiveEnrollmentEndpoint ||
                           context->entrance.authorized;
    // Direct access requires authentication even in a mode that does not require pairing.
    params.effective_auth_required = params.direct_access || state->mode_requires_pairing;
    params.client_address = context->client_address;
    session::ws_diagnostic(Level::Info, "da_ws_upgrade", "/ws", params.direct_access,
                           params.effective_auth_required);
    const auto limits = rate_limit_config_from_env();
    const auto deadline = options.auth_deadline;
    // The lambda runs after this handler has returned, when req may no longer be used, so it
    // captures everything by value.
    co_return upgrade->on_upgrade(
        [state, params, limits,
         deadline](std::unique_ptr<http::WebSocketConnection> ws) -> boost::asio::awaitable<void> {
          co_await run_viewer_connection(std::shared_ptr<http::WebSocketConnection>(std::move(ws)), state,
                                         params, limits, deadline);
        });
  });
}

}  // namespace virelant::live
