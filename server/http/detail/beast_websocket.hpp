#pragma once
// Internal: the Beast-backed WebSocketConnection. Only the server includes it.
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/websocket.hpp"

namespace virelant::http::detail {

// Completes the handshake for `request` on `socket` (whose executor is the
// connection's strand); null when the handshake fails. A peer not heard from
// for half of `idle_timeout` is pinged; one silent for all of it is dropped.
boost::asio::awaitable<std::unique_ptr<WebSocketConnection>> accept_websocket(
    boost::asio::ip::tcp::socket socket, boost::beast::http::request<boost::beast::http::string_body> request,
    std::uint64_t max_message_bytes, std::chrono::milliseconds idle_timeout);

}  // namespace virelant::http::detail
