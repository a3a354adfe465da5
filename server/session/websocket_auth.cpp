/*
 * Authenticates a WebSocket by its first message. authenticate_websocket_session runs the whole
 * handshake: it reads and validates the token, records the client's address, sends session_auth_ok
 * and returns the token or NoSession. read_websocket_session_auth does the reading and judging
 * alone, and a failure is logged before it is returned, so callers need only stop.
 */
#include "server/session/websocket_auth.hpp"

#include <vector>

#include "server/core/app_state.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/core/request_security.hpp"
#include "server/core/runtime_diagnostic.hpp"
#include "shared/base/strict_json.hpp"

namespace virelant::session {
namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// `site` is passed on so that the line is attributed to the caller and not to this function.
void ws_diagnostic(Level level, logging::Words event, logging::Words route, bool direct_access,
                   bool effective_auth_required, std::optional<bool> validated,
                   std::optional<std::uint16_t> close_code, const std::source_location& site) {
  std::vector<logging::Field> fields{{"direct_access", flag(direct_access)},
                                     {"effective_auth_required", flag(effective_auth_required)}};
  // The close code is nested under the validation result: a code given without `validated` is not
  // written.
  if (validated) {
    fields.push_back({"session_validation_succeeded", flag(*validated)});
    if (close_code) fields.push_back({"close_code", std::to_string(*close_code)});
  }
  runtime_diagnostic(level, event, route, fields, site);
}

// There are three outcomes: NotRequired without touching the socket, Accepted with the message, or
// Failed after logging.
boost::asio::awaitable<AuthRead> read_websocket_session_auth(http::WebSocketConnection& ws, AppState& state,
                                                             logging::Words route, bool direct_access,
                                                             bool effective_auth_required,
                                                             Clock::duration deadline_after) {
  if (!effective_auth_required) co_return AuthRead{AuthRead::Kind::NotRequired, {}};
  // The duration becomes a fixed point in time before the read starts.
  const auto deadline = Clock::now() + deadline_after;
  // One byte over the limit is enough to tell an oversize message.
  auto read = co_await ws.read_until(kMaxAuthMessageBytes, deadline);
  // The peer has already gone, so no close is sent and the log line carries no close code.
  if (!read && read.error().error == http::WsReadError::Closed) {
    ws_diagnostic(Level::Warn, "da_ws_auth_failed", route, direct_access, effective_auth_required, false);
    co_return AuthRead{};
  }
  std::optional<WebSocketSessionAuthMessage> message;
  // Any other read error leaves `message` empty and so joins the malformed and rejected-token
  // cases below. All of them get the same code 1008 and reason, which doesn't tell the client
  // which check failed.
  if (read) message = parse_websocket_session_auth_message(*read);
  // The order matters: validate_session dereferences `message`, so the empty case must be ruled
  // out first.
  if (!message || !validate_session(message->token, state)) {
    ws_diagnostic(Level::Warn, "da_ws_auth_failed", route, direct_access, effective_auth_required, false,
                  kPolicyViolation);
    co_await ws.close(kPolicyViolation, kAuthFailed);
    co_return AuthRead{};
  }
  co_return AuthRead{AuthRead::Kind::Accepted, std::move(*message)};
}

// Call this only once a token has been validated, as it checks nothing itself. The scope is
// derived from direct_access, so the address is recorded under the matching limits.
void websocket_session_authenticated(AppState& state, bool direct_access,
                                     const boost::asio::ip::address& client_address) {
  remember_session_address(state, rate_limit::scope_of(direct_access), client_address);
}

std::optional<WebSocketSessionAuthMessage> parse_websocket_session_auth_message(
    const http::WsMessage& message) {
  // The size is checked here too, so the limit holds for any message passed in: 4096 bytes pass,
  // 4097 don't.
  if (message.kind != http::WsMessageKind::Text || message.data.size() > kMaxAuthMessageBytes)
    return std::nullopt;
  auto parsed = base::parse_json_strict(message.data);
  if (!parsed) return std::nullopt;
  // These point into `parsed` and stay null for members not found. Both the object and the array
  // form fill them, so the checks below are written once.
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
  // get_ref throws on a non-string value, so this must stay after the is_string tests.
  if (type->get_ref<const std::string&>() != "session_auth") return std::nullopt;
  WebSocketSessionAuthMessage out;
  out.token = token->get<std::string>();
  if (out.token.empty()) return std::nullopt;
  // Copied without checking its shape, so a malformed screenConnection doesn't fail the
  // authentication; parse_screen_connection_request judges it separately.
  if (screen && !screen->is_null()) out.screen_connection = *screen;
  return out;
}

// Gives no reason for a refusal, only an empty optional. Members besides `kind` are ignored for
// fresh.
std::optional<ScreenConnectionRequest> parse_screen_connection_request(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "fresh") return ScreenConnectionRequest{ScreenConnectionRequest::Kind::Fresh, {}};
  if (k != "recovery") return std::nullopt;
  const auto revision = value.find("revision");
  // With `kind` and `revision` both present, a size of 2 proves there is nothing else;
  // `{"kind":"recovery","revision":"r","x":1}` has size 3 and is refused.
  if (revision == value.end() || !revision->is_string() || value.size() != 2) return std::nullopt;
  return ScreenConnectionRequest{ScreenConnectionRequest::Kind::Recovery, revision->get<std::string>()};
}

// The coroutine holds its own share of `state` across suspensions, but `ws` and `client_address`
// are references that the caller must keep alive until it finishes.
boost::asio::awaitable<std::expected<std::variant<std::string, NoSession>, std::monostate>>
authenticate_websocket_session(http::WebSocketConnection& ws, std::shared_ptr<AppState> state,
                               logging::Words route, bool direct_access, bool effective_auth_required,
                               const boost::asio::ip::address& client_address, Clock::duration deadline) {
  auto auth = co_await read_websocket_session_auth(ws, *state, route, direct_access, effective_auth_required,
                                                   deadline);
  // Already logged by the read, so no second line is written.
  if (auth.kind == AuthRead::Kind::Failed) co_return std::unexpected(std::monostate{});
  const bool has_session = auth.kind == AuthRead::Kind::Accepted;
  // Done before the reply is sent, so the address is remembered even if that send fails.
  if (has_session) websocket_session_authenticated(*state, direct_access, client_address);
  // Sent even when no authentication is required, so a client gets the same reply either way.
  auto sent = co_await ws.send_text(R"({"type":"session_auth_ok"})");
  if (!sent) {
    // The result logged is that of the token, not of the send: a valid token whose reply couldn't
    // be sent gives a failed event with validation true.
    ws_diagnostic(Level::Warn, "da_ws_auth_failed", route, direct_access, effective_auth_required,
                  has_session);
    co_return std::unexpected(std::monostate{});
  }
  ws_diagnostic(Level::Info, "da_ws_auth_succeeded", route, direct_access, effective_auth_required,
                has_session);
  // Callers tell the two successes apart by the variant: a token string for a validated session,
  // NoSession when none was asked for.
  if (has_session) co_return std::variant<std::string, NoSession>(std::move(auth.message.token));
  co_return std::variant<std::string, NoSession>(NoSession{});
}

}  // namespace virelant::session
