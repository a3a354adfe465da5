#include "server/http/detail/beast_websocket.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace virelant::http::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto kWsTuple = net::as_tuple(net::use_awaitable);

constexpr std::size_t kMaxCloseReason = 123;

std::string cut_reason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReason) return std::string(reason);
  // Do not split a UTF-8 sequence.
  std::size_t n = kMaxCloseReason;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

// Lets the peer answer our close frame and end the stream before the socket
// is closed, so that it sees a clean close rather than a reset.
net::awaitable<void> drain_until_peer_closes(tcp::socket& sock) {
  net::steady_timer timer(sock.get_executor());
  timer.expires_after(std::chrono::seconds(2));
  timer.async_wait([&sock](beast::error_code ec) {
    if (ec) return;
    beast::error_code ignored;
    sock.cancel(ignored);
  });
  std::array<char, 1024> sink{};
  std::size_t total = 0;
  while (total < 64 * 1024) {
    auto [ec, n] = co_await sock.async_read_some(net::buffer(sink), kWsTuple);
    if (ec) break;
    total += n;
  }
  timer.cancel();
}

class BeastWebSocket final : public WebSocketConnection {
 public:
  BeastWebSocket(ws::stream<tcp::socket> stream, net::ip::address peer)
      : ws_(std::move(stream)), peer_(peer) {}

  net::any_io_executor executor() const override {
    return const_cast<ws::stream<tcp::socket>&>(ws_).get_executor();
  }
  const net::ip::address& peer_address() const override { return peer_; }

  net::awaitable<std::expected<WsMessage, WsReadFailure>> read(std::size_t max_bytes) override {
    co_return co_await read_message(max_bytes);
  }

  net::awaitable<std::expected<WsMessage, WsReadFailure>> read_skipping_longer(
      std::size_t max_bytes) override {
    co_return co_await read_message(max_bytes, true);
  }

  net::awaitable<std::expected<WsMessage, WsReadFailure>> read_until(
      std::size_t max_bytes, std::chrono::steady_clock::time_point deadline) override {
    // The timer runs on the connection's strand; `state` tells a late timer
    // that this read is over, so it never cancels a later one.
    struct State {
      bool done = false;
      bool timed_out = false;
    };
    auto state = std::make_shared<State>();
    net::steady_timer timer(ws_.get_executor());
    timer.expires_at(deadline);
    timer.async_wait([this, state](beast::error_code ec) {
      if (ec || state->done) return;
      state->timed_out = true;
      beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
    });
    auto result = co_await read_message(max_bytes);
    state->done = true;
    timer.cancel();
    if (state->timed_out && !result) {
      failed_ = true;
      co_return std::unexpected(WsReadFailure{WsReadError::TimedOut, "timed out", std::nullopt, {}});
    }
    co_return result;
  }

  net::awaitable<std::expected<void, std::string>> send_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(text.data(), text.size()), kWsTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  net::awaitable<std::expected<void, std::string>> send_binary(std::span<const std::uint8_t> bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(bytes.data(), bytes.size()), kWsTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  net::awaitable<std::expected<void, std::string>> send_binary_parts(
      std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) override {
    ws_.binary(true);
    const std::array<net::const_buffer, 2> parts{net::buffer(head.data(), head.size()),
                                                 net::buffer(body.data(), body.size())};
    auto [ec, n] = co_await ws_.async_write(parts, kWsTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  net::awaitable<std::expected<void, std::string>> ping(std::string_view payload) override {
    ws::ping_data data;
    data.assign(payload.data(), std::min<std::size_t>(payload.size(), data.max_size()));
    auto [ec] = co_await ws_.async_ping(data, kWsTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  net::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (closed_) co_return;
    closed_ = true;
    const std::string text = cut_reason(reason);
    if (!failed_ && ws_.is_open()) {
      ws::close_reason cr(static_cast<ws::close_code>(code), beast::string_view(text.data(), text.size()));
      auto [ec] = co_await ws_.async_close(cr, kWsTuple);
      if (!ec) co_return;
    }
    // The stream gave up (a cancelled read leaves it failed), so send the
    // close frame ourselves: servers send it unmasked.
    auto& sock = ws_.next_layer();
    if (sock.is_open()) {
      std::string frame;
      frame.push_back(static_cast<char>(0x88));
      if (code == 0) {
        frame.push_back(static_cast<char>(0));
      } else {
        frame.push_back(static_cast<char>(2 + text.size()));
        frame.push_back(static_cast<char>(code >> 8));
        frame.push_back(static_cast<char>(code & 0xFF));
        frame += text;
      }
      auto [write_ec, written] = co_await net::async_write(sock, net::buffer(frame), kWsTuple);
      (void)written;
      if (!write_ec) co_await drain_until_peer_closes(sock);
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
  }

 private:
  net::awaitable<std::expected<WsMessage, WsReadFailure>> read_message(std::size_t max_bytes,
                                                                       bool skip_longer = false) {
    beast::flat_buffer buffer;
    bool skipping = false;
    for (;;) {
      const std::size_t room = max_bytes + 1 - std::min(buffer.size(), max_bytes + 1);
      auto [ec, n] = co_await ws_.async_read_some(buffer, std::max<std::size_t>(room, 1), kWsTuple);
      (void)n;
      if (ec) co_return std::unexpected(failure(ec));
      if (skipping || buffer.size() > max_bytes) {
        if (!skip_longer) {
          co_return std::unexpected(WsReadFailure{WsReadError::TooBig, "message too big", std::nullopt, {}});
        }
        // Drop what was read; the next message starts once this one is done.
        buffer.consume(buffer.size());
        skipping = !ws_.is_message_done();
        continue;
      }
      if (ws_.is_message_done()) {
        WsMessage msg;
        msg.kind = ws_.got_text() ? WsMessageKind::Text : WsMessageKind::Binary;
        msg.data = beast::buffers_to_string(buffer.data());
        co_return msg;
      }
    }
  }

  WsReadFailure failure(const beast::error_code& ec) {
    WsReadFailure f;
    f.message = ec.message();
    if (ec == ws::error::closed) {
      f.error = WsReadError::Closed;
      const auto& r = ws_.reason();
      if (r.code != ws::close_code::none) f.close_code = static_cast<std::uint16_t>(r.code);
      f.close_reason = std::string(r.reason.data(), r.reason.size());
      closed_ = true;
    } else if (ec == net::error::eof || ec == net::error::connection_reset ||
               ec == beast::http::error::end_of_stream) {
      f.error = WsReadError::Closed;
      failed_ = true;
    } else if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
      f.error = WsReadError::TooBig;
      failed_ = true;
    } else {
      f.error = WsReadError::Failed;
      failed_ = true;
    }
    return f;
  }

  ws::stream<tcp::socket> ws_;
  net::ip::address peer_;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace

net::awaitable<std::unique_ptr<WebSocketConnection>> accept_websocket(
    tcp::socket socket, beast::http::request<beast::http::string_body> request,
    std::uint64_t max_message_bytes, std::chrono::milliseconds idle_timeout) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const net::ip::address peer = ec ? net::ip::address() : remote.address();
  ws::stream<tcp::socket> stream(std::move(socket));
  ws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);  // also bounds the closing handshake
  // Pings keep a quiet but live peer (and any proxy between) open; a peer
  // that answers nothing, or stops halfway through a frame, is dropped.
  timeouts.idle_timeout = idle_timeout;
  timeouts.keep_alive_pings = true;
  stream.set_option(timeouts);
  stream.read_message_max(max_message_bytes);
  stream.auto_fragment(false);
  auto [accept_ec] = co_await stream.async_accept(request, kWsTuple);
  if (accept_ec) co_return nullptr;
  co_return std::make_unique<BeastWebSocket>(std::move(stream), peer);
}

}  // namespace virelant::http::detail
