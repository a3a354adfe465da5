/*
 * Turns a checked HTTP request into a 101 response that carries the task to run on the upgraded
 * connection.
 */
#include "server/http/websocket.hpp"

namespace virelant::http {

std::expected<WebSocketUpgrade, Response> WebSocketUpgrade::from_request(const Request& request) {
  if (request.method() != Method::Get) {
    return std::unexpected(Response::text(405, "Request method must be `GET`"));
  }
  const auto& h = request.headers();
  const auto connection = h.get("connection");
  // Connection is a token list, as in "keep-alive, Upgrade", so it is searched and not compared
  // whole.
  if (!connection || !header_has_token(*connection, "upgrade")) {
    return std::unexpected(Response::text(400, "Connection header did not include 'upgrade'"));
  }
  const auto upgrade = h.get("upgrade");
  if (!upgrade || !header_has_token(*upgrade, "websocket")) {
    return std::unexpected(Response::text(400, "`Upgrade` header did not include 'websocket'"));
  }
  const auto version = h.get("sec-websocket-version");
  if (!version || *version != "13") {
    return std::unexpected(Response::text(400, "`Sec-WebSocket-Version` header did not include '13'"));
  }
  const auto key = h.get("sec-websocket-key");
  if (!key || key->empty()) {
    return std::unexpected(Response::text(400, "`Sec-WebSocket-Key` header missing"));
  }
  // The constructor is private, so outside code gets its first instance only by passing these
  // checks.
  return WebSocketUpgrade();
}

Response WebSocketUpgrade::on_upgrade(WebSocketTask task, std::uint64_t max_message_bytes) const {
  Response r = Response::empty(101);
  auto upgrade = std::make_shared<UpgradeTask>();
  // Nothing runs here; the task and its message limit travel inside the response.
  upgrade->run = std::move(task);
  upgrade->max_message_bytes = max_message_bytes;
  r.upgrade = std::move(upgrade);
  return r;
}

}  // namespace virelant::http
