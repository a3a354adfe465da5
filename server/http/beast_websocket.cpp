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

#include "server/http/keep_alive.hpp"
#include "shared/async/async_notify.hpp"
#include "shared/async/continuation.hpp"
#include "shared/base/time.hpp"

namespace virelant::http::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto kWsTuple = net::as_tuple(net::use_awaitable);
// For messages: a write the kernel takes whole resumes the writer on its own
// thread instead of handing it to another run-time thread.
constexpr auto kWriteTuple = async::as_continuation(kWsTuple);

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
  BeastWebSocket(ws::stream<tcp::socket> stream, net::ip::address peer,
                 std::chrono::milliseconds idle_timeout)
      : ws_(std::move(stream)),
        peer_(peer),
        keep_alive_timer_(ws_.get_executor()),
        keep_alive_(clock_, idle_timeout) {
    if (idle_timeout.count() <= 0) return;
    // Pings and pongs the peer sends count as hearing from it.
    ws_.control_callback([this](ws::frame_type, beast::string_view) { keep_alive_.heard(); });
    arm_keep_alive(keep_alive_.first_check());
  }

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
    auto [ec, n] = co_await ws_.async_write(net::buffer(text.data(), text.size()), kWriteTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  net::awaitable<std::expected<void, std::string>> send_binary(std::span<const std::uint8_t> bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(bytes.data(), bytes.size()), kWriteTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  net::awaitable<std::expected<void, std::string>> send_binary_parts(
      std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) override {
    ws_.binary(true);
    const std::array<net::const_buffer, 2> parts{net::buffer(head.data(), head.size()),
                                                 net::buffer(body.data(), body.size())};
    auto [ec, n] = co_await ws_.async_write(parts, kWriteTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  net::awaitable<std::expected<void, std::string>> ping(std::string_view payload) override {
    co_await keep_alive_ping_done();
    ping_in_flight_ = PingInFlight::Own;
    ws::ping_data data;
    data.assign(payload.data(), std::min<std::size_t>(payload.size(), data.max_size()));
    auto [ec] = co_await ws_.async_ping(data, kWsTuple);
    ping_in_flight_ = PingInFlight::None;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  net::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (closed_) co_return;
    closed_ = true;
    keep_alive_timer_.cancel();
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
      keep_alive_.heard();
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

  // The idle limit as one timer per connection that looks at when the peer
  // was last heard, rather than a timer re-armed by every read (each re-arm
  // cancels a wait, and every cancellation is a hand-off to another thread).
  // It runs on the connection's strand.
  void arm_keep_alive(std::chrono::steady_clock::time_point at) {
    keep_alive_timer_.expires_at(at);
    keep_alive_timer_.async_wait([this, alive = std::weak_ptr<void>(alive_)](beast::error_code ec) {
      if (ec || alive.expired() || closed_ || failed_) return;
      on_keep_alive();
    });
  }

  void on_keep_alive() {
    const KeepAlive::Check check = keep_alive_.check();
    if (check.action == KeepAlive::Check::Do::Drop) {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
      return;
    }
    // A ping of the connection's own already asks for an answer.
    if (check.action == KeepAlive::Check::Do::Ping && ping_in_flight_ == PingInFlight::None) {
      ping_in_flight_ = PingInFlight::KeepAlive;
      ws_.async_ping({}, [this, alive = std::weak_ptr<void>(alive_)](beast::error_code) {
        if (alive.expired()) return;
        ping_in_flight_ = PingInFlight::None;
        keep_alive_done_.notify_one();
      });
    }
    arm_keep_alive(check.next);
  }

  // A ping of the connection's own waits for the keep-alive's: the stream
  // takes one ping at a time.
  net::awaitable<void> keep_alive_ping_done() {
    while (ping_in_flight_ == PingInFlight::KeepAlive) co_await keep_alive_done_.wait();
  }

  WsReadFailure failure(const beast::error_code& ec) {
    WsReadFailure f;
    f.message = keep_alive_.state() == KeepAlive::State::Dropped
                    ? beast::error_code(beast::error::timeout).message()
                    : ec.message();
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
  base::SystemClock clock_;
  net::steady_timer keep_alive_timer_;
  KeepAlive keep_alive_;
  // The stream takes one ping at a time.
  enum class PingInFlight { None, Own, KeepAlive };
  PingInFlight ping_in_flight_ = PingInFlight::None;
  async::AsyncNotify keep_alive_done_;
  // Tells a keep-alive completion that comes after the connection is gone
  // to leave it alone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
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
  // The idle limit is the connection's own keep-alive (see BeastWebSocket).
  timeouts.idle_timeout = ws::stream_base::none();
  stream.set_option(timeouts);
  stream.read_message_max(max_message_bytes);
  stream.auto_fragment(false);
  auto [accept_ec] = co_await stream.async_accept(request, kWsTuple);
  if (accept_ec) co_return nullptr;
  co_return std::make_unique<BeastWebSocket>(std::move(stream), peer, idle_timeout);
}

}  // namespace virelant::http::detail
