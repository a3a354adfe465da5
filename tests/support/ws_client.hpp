// A WebSocket client for end-to-end tests: messages are read continuously
// on a background thread (so pings are answered while the test is busy)
// and queued for the test to take with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"

namespace virelant::testkit {

using namespace std::chrono_literals;

struct WsMessage {
  bool binary = false;
  std::string data;
  // The data as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

// How the connection ended.
struct WsClose {
  std::uint16_t code = 0;  // 0 when the close frame carried no code
  std::string reason;
  // A close frame arrived. Otherwise the connection dropped: code 1006 and
  // the transport error as reason.
  bool clean = false;
};

struct WsConnectError {
  std::string message;
  // The HTTP answer when the server refused the upgrade (status 0 when the
  // failure came before or without one).
  HttpResponse response;
};

class WsClient {
 public:
  // `headers` may carry Host, Origin, Authorization, Cookie…; Host defaults
  // to "host:port". Each message is sent as a single frame. From the local
  // address `source` when one is given.
  static std::expected<WsClient, WsConnectError> connect(const std::string& host, std::uint16_t port,
                                                         const std::string& target,
                                                         const HttpHeaders& headers = {},
                                                         std::chrono::milliseconds timeout = 5s,
                                                         const std::string& source = {});
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  // Drops the connection without a close handshake if still open.
  ~WsClient();

  // The server's 101 answer.
  const HttpResponse& handshake_response() const;

  std::expected<void, std::string> send_text(std::string_view text, std::chrono::milliseconds timeout = 5s);
  std::expected<void, std::string> send_binary(std::string_view bytes,
                                               std::chrono::milliseconds timeout = 5s);

  // The next message not yet taken; nullopt at the deadline or once the
  // connection has ended and every message has been taken.
  std::optional<WsMessage> next_message(std::chrono::milliseconds timeout);
  // Takes messages until one matches.
  std::optional<WsMessage> wait_for_message(const std::function<bool(const WsMessage&)>& match,
                                            std::chrono::milliseconds timeout);

  std::expected<void, std::string> ping(std::string_view payload = {},
                                        std::chrono::milliseconds timeout = 5s);
  // Payload of the next pong not yet taken.
  std::optional<std::string> next_pong(std::chrono::milliseconds timeout);
  // Payloads of every ping the server sent (each already answered).
  std::vector<std::string> pings_received() const;

  bool is_open() const;
  // Waits until the connection ends, by the peer or by a drop.
  std::optional<WsClose> wait_closed(std::chrono::milliseconds timeout);
  // Our close handshake; returns what the peer answered with.
  std::expected<WsClose, std::string> close(std::uint16_t code = 1000, std::string_view reason = {},
                                            std::chrono::milliseconds timeout = 5s);

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace virelant::testkit
