#include "server/live/ws_handler.hpp"

#include <algorithm>

#include "server/core/app_state.hpp"
#include "server/core/request_security.hpp"
#include "server/http/extract.hpp"
#include "server/live/roster_lock.hpp"
#include "server/live/socket_session.hpp"
#include "shared/base/env.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::string_view kAuthFailed = "Authentication failed";
constexpr std::string_view kRegistrationRejected = "Screen registration rejected";

std::string flag(bool value) { return value ? "true" : "false"; }

void diagnostic(Level level, std::string_view event, std::string_view route, bool direct_access,
                bool effective_auth_required, std::optional<bool> validated = std::nullopt,
                std::optional<std::uint16_t> close_code = std::nullopt) {
  const std::string validated_text = validated ? flag(*validated) : std::string();
  const std::string code_text = close_code ? std::to_string(*close_code) : std::string();
  if (!validated) {
    logging::log(level, logging::kDefaultTarget, "Direct Access runtime diagnostic",
                 {{"event", std::string(event)},
                  {"route", std::string(route)},
                  {"direct_access", flag(direct_access)},
                  {"effective_auth_required", flag(effective_auth_required)}});
  } else if (!close_code) {
    logging::log(level, logging::kDefaultTarget, "Direct Access runtime diagnostic",
                 {{"event", std::string(event)},
                  {"route", std::string(route)},
                  {"direct_access", flag(direct_access)},
                  {"effective_auth_required", flag(effective_auth_required)},
                  {"session_validation_succeeded", validated_text}});
  } else {
    logging::log(level, logging::kDefaultTarget, "Direct Access runtime diagnostic",
                 {{"event", std::string(event)},
                  {"route", std::string(route)},
                  {"direct_access", flag(direct_access)},
                  {"effective_auth_required", flag(effective_auth_required)},
                  {"session_validation_succeeded", validated_text},
                  {"close_code", code_text}});
  }
}

struct AuthRead {
  enum class Kind { Accepted, NotRequired, Failed } kind = Kind::Failed;
  WebSocketSessionAuthMessage message;
};

// Reads and judges the first message; on failure the socket has been
// closed (or is to be dropped) and the log line written.
boost::asio::awaitable<AuthRead> read_websocket_session_auth(http::WebSocketConnection& ws, AppState& state,
                                                             std::string_view route, bool direct_access,
                                                             bool effective_auth_required,
                                                             Clock::duration deadline_after) {
  if (!effective_auth_required) co_return AuthRead{AuthRead::Kind::NotRequired, {}};
  const auto deadline = Clock::now() + deadline_after;
  // One byte over the limit is enough to tell an oversize message.
  auto read = co_await ws.read_until(kMaxAuthMessageBytes, deadline);
  if (!read && read.error().error == http::WsReadError::Closed) {
    diagnostic(Level::Warn, "da_ws_auth_failed", route, direct_access, effective_auth_required, false);
    co_return AuthRead{};
  }
  std::optional<WebSocketSessionAuthMessage> message;
  if (read) message = parse_websocket_session_auth_message(*read);
  if (!message || !validate_session(message->token, state)) {
    diagnostic(Level::Warn, "da_ws_auth_failed", route, direct_access, effective_auth_required, false,
               kPolicyViolation);
    co_await ws.close(kPolicyViolation, kAuthFailed);
    co_return AuthRead{};
  }
  co_return AuthRead{AuthRead::Kind::Accepted, std::move(*message)};
}

struct UpgradeParams {
  std::optional<std::string> user_agent;
  bool h264 = false;
  bool direct_access = false;
  bool effective_auth_required = false;
};

boost::asio::awaitable<void> run_viewer_connection(std::shared_ptr<http::WebSocketConnection> ws,
                                                   std::shared_ptr<AppState> state, UpgradeParams params,
                                                   RateLimitConfig limits, Clock::duration auth_deadline) {
  auto auth = co_await read_websocket_session_auth(*ws, *state, "/ws", params.direct_access,
                                                   params.effective_auth_required, auth_deadline);
  if (auth.kind == AuthRead::Kind::Failed) co_return;
  const bool has_session = auth.kind == AuthRead::Kind::Accepted;
  const std::string key = has_session ? auth.message.token : generate_session_token();
  std::optional<ScreenConnectionRequest> screen;
  if (has_session && auth.message.screen_connection) {
    screen = parse_screen_connection_request(*auth.message.screen_connection);
    if (!screen) {
      co_await ws->close(kPolicyViolation, kAuthFailed);
      co_return;
    }
  }
  std::optional<std::string_view> ua;
  if (params.user_agent) ua = *params.user_agent;
  auto registration = register_connection(*state, key, has_session, ua, screen);
  if (!registration) {
    co_await ws->close(registration.error(), kRegistrationRejected);
    co_return;
  }
  const std::uint64_t connection_id = registration->connection_id;
  nlohmann::json ok;  // sorted keys
  ok["type"] = "session_auth_ok";
  ok["screenLeaseRevision"] = registration->screen_lease_revision;
  const std::string answer = ok.dump();
  auto sent = co_await ws->send_text(answer);
  if (!sent) {
    co_await ConnectionLifecycle::finish_before_tasks(std::make_unique<ConnectionLifecycle>(state, key, connection_id));
    co_return;
  }
  diagnostic(Level::Info, "da_ws_auth_succeeded", "/ws", params.direct_access, params.effective_auth_required,
             has_session);
  broadcast_presence(*state);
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

std::optional<WebSocketSessionAuthMessage> parse_websocket_session_auth_message(const http::WsMessage& message) {
  if (message.kind != http::WsMessageKind::Text || message.data.size() > kMaxAuthMessageBytes) return std::nullopt;
  auto parsed = base::parse_json_strict(message.data);
  if (!parsed) return std::nullopt;
  const nlohmann::json* type = nullptr;
  const nlohmann::json* token = nullptr;
  const nlohmann::json* screen = nullptr;
  if (parsed->is_object()) {
    // Duplicate keys are already refused by the strict reader; unknown
    // members are skipped.
    if (auto it = parsed->find("type"); it != parsed->end()) type = &*it;
    if (auto it = parsed->find("token"); it != parsed->end()) token = &*it;
    if (auto it = parsed->find("screenConnection"); it != parsed->end()) screen = &*it;
  } else if (parsed->is_array() && parsed->size() == 3) {
    type = &(*parsed)[0];
    token = &(*parsed)[1];
    screen = &(*parsed)[2];
  } else {
    return std::nullopt;
  }
  if (!type || !token || !type->is_string() || !token->is_string()) return std::nullopt;
  if (type->get_ref<const std::string&>() != "session_auth") return std::nullopt;
  WebSocketSessionAuthMessage out;
  out.token = token->get<std::string>();
  if (out.token.empty()) return std::nullopt;
  if (screen && !screen->is_null()) out.screen_connection = *screen;
  return out;
}

std::optional<ScreenConnectionRequest> parse_screen_connection_request(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "fresh") return ScreenConnectionRequest{ScreenConnectionRequest::Kind::Fresh, {}};
  if (k != "recovery") return std::nullopt;
  const auto revision = value.find("revision");
  if (revision == value.end() || !revision->is_string() || value.size() != 2) return std::nullopt;
  return ScreenConnectionRequest{ScreenConnectionRequest::Kind::Recovery, revision->get<std::string>()};
}

void mount_live_routes(http::Router& router, const std::shared_ptr<AppState>& state, LiveRouteOptions options) {
  router.get("/ws", [state, options](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const auto* context = req.extensions().get<request_security::RequestSecurityContext>();
    if (!context) co_return http::Response::text(500, "Missing request extension");
    auto upgrade = http::WebSocketUpgrade::from_request(req);
    if (!upgrade) co_return std::move(upgrade.error());
    UpgradeParams params;
    if (auto ua = req.headers().get("user-agent")) {
      const std::string_view v = *ua;
      if (std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
        params.user_agent = std::string(v);
    }
    const auto query = http::query_map(req);
    if (auto codec = query.find("remoteCodec"); codec != query.end()) {
      std::string lower = codec->second;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      params.h264 = lower == "h264" || lower == "h.264" || lower == "video";
    }
    using request_security::RequestAuthority;
    params.direct_access = context->authority == RequestAuthority::ActiveEndpoint ||
                           context->authority == RequestAuthority::InactiveEnrollmentEndpoint ||
                           context->entrance.authorized;
    params.effective_auth_required = params.direct_access || state->mode_requires_pairing;
    diagnostic(Level::Info, "da_ws_upgrade", "/ws", params.direct_access, params.effective_auth_required);
    const auto limits = rate_limit_config_from_env();
    const auto deadline = options.auth_deadline;
    co_return upgrade->on_upgrade(
        [state, params, limits, deadline](std::unique_ptr<http::WebSocketConnection> ws) -> boost::asio::awaitable<void> {
          co_await run_viewer_connection(std::shared_ptr<http::WebSocketConnection>(std::move(ws)), state, params,
                                         limits, deadline);
        });
  });
}

boost::asio::awaitable<std::expected<std::variant<std::string, NoSession>, std::monostate>>
authenticate_websocket_session(http::WebSocketConnection& ws, std::shared_ptr<AppState> state, std::string_view route,
                               bool direct_access, bool effective_auth_required, Clock::duration deadline) {
  auto auth = co_await read_websocket_session_auth(ws, *state, route, direct_access, effective_auth_required, deadline);
  if (auth.kind == AuthRead::Kind::Failed) co_return std::unexpected(std::monostate{});
  const bool has_session = auth.kind == AuthRead::Kind::Accepted;
  auto sent = co_await ws.send_text(R"({"type":"session_auth_ok"})");
  if (!sent) {
    diagnostic(Level::Warn, "da_ws_auth_failed", route, direct_access, effective_auth_required, has_session);
    co_return std::unexpected(std::monostate{});
  }
  diagnostic(Level::Info, "da_ws_auth_succeeded", route, direct_access, effective_auth_required, has_session);
  if (has_session) co_return std::variant<std::string, NoSession>(std::move(auth.message.token));
  co_return std::variant<std::string, NoSession>(NoSession{});
}

}  // namespace virelant::live
