#pragma once
// WebSocket upgrade and the upgraded connection, without WebSocket library
// types. A handler checks the upgrade request with WebSocketUpgrade and
// answers with on_upgrade(task); once the connection has switched protocols
// the server runs `task` with the open connection. Upgraded connections are
// not HTTP requests any more: graceful shutdown does not wait for them.
//
// The connection and everything that uses it run on its executor (a strand):
// spawn helper coroutines there (`co_await this_coro::executor` inside the
// task gives it). At most one read and one write-like operation (send, ping,
// close) may be in flight at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace virelant::http {

enum class WsMessageKind { Text, Binary };

struct WsMessage {
  WsMessageKind kind = WsMessageKind::Text;
  std::string data;
};

enum class WsReadError {
  Closed,    // the peer closed (close frame or end of stream)
  TooBig,    // the message is longer than the read's limit; close the connection
  TimedOut,  // the deadline passed; close() still sends its frame
  Failed,    // any other transport or protocol failure
};

struct WsReadFailure {
  WsReadError error = WsReadError::Failed;
  std::string message;
  // The peer's close code and reason, when it sent a close frame.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  virtual boost::asio::any_io_executor executor() const = 0;
  virtual const boost::asio::ip::address& peer_address() const = 0;

  // The next data message of at most max_bytes. Pings are answered with a
  // pong carrying the same payload and pongs are skipped while waiting.
  virtual boost::asio::awaitable<std::expected<WsMessage, WsReadFailure>> read(std::size_t max_bytes) = 0;
  // The same, ending with TimedOut when `deadline` passes first.
  virtual boost::asio::awaitable<std::expected<WsMessage, WsReadFailure>> read_until(
      std::size_t max_bytes, std::chrono::steady_clock::time_point deadline) = 0;

  // The next data message of at most max_bytes; a longer one is read to its
  // end and dropped, and reading goes on (the connection's own message limit
  // still fails it). By default a longer message is TooBig, as for read().
  virtual boost::asio::awaitable<std::expected<WsMessage, WsReadFailure>> read_skipping_longer(
      std::size_t max_bytes) {
    co_return co_await read(max_bytes);
  }

  // The bytes must stay alive until the send completes.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string_view text) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_binary(
      std::span<const std::uint8_t> bytes) = 0;
  // One binary message whose payload is `head` then `body`, as if joined.
  // By default they are joined here; a connection that can write both
  // without the copy does so.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_binary_parts(
      std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> joined;
    joined.reserve(head.size() + body.size());
    joined.insert(joined.end(), head.begin(), head.end());
    joined.insert(joined.end(), body.begin(), body.end());
    co_return co_await send_binary(std::span<const std::uint8_t>(joined));
  }
  virtual boost::asio::awaitable<std::expected<void, std::string>> ping(std::string_view payload) = 0;

  // Sends a close frame with `code` and `reason` (cut to 123 bytes) and ends
  // the connection; failures are ignored. Safe to call more than once. Code 0
  // sends a close frame without code or reason.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
};

using WebSocketTask = std::function<boost::asio::awaitable<void>(std::unique_ptr<WebSocketConnection>)>;

// The upgrade request, checked.
class WebSocketUpgrade {
 public:
  // 405 for a method other than GET; 400 (plain text) for a missing or wrong
  // Connection, Upgrade, Sec-WebSocket-Version or Sec-WebSocket-Key header.
  static std::expected<WebSocketUpgrade, Response> from_request(const Request& request);

  // The 101 answer whose task takes over the connection. Messages longer
  // than max_message_bytes fail the connection whatever a read asks for.
  Response on_upgrade(WebSocketTask task, std::uint64_t max_message_bytes = 64ull << 20) const;

 private:
  WebSocketUpgrade() = default;
};

}  // namespace virelant::http
