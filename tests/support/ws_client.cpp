/*
 * Runs a Beast WebSocket connection on its own io thread while tests make blocking calls from
 * theirs. Connecting and the handshake happen on the calling thread; then the io thread starts,
 * keeps a read pending and files messages, pongs, pings and the end of the connection under a
 * mutex, waking waiters through a condition variable. Sends go the other way: a frame is posted to
 * the io thread's queue and the caller waits on a future for its outcome. The end is recorded
 * once, by the read or by the close handshake, whichever reports first.
 */
#include "tests/support/ws_client.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include "tests/support/run_op.hpp"

namespace virelant::testkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// 64 MiB, or 67,108,864 bytes; a longer incoming message fails the read, which ends the
// connection.
constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;

using detail::run_op;

std::string describe_ws_error(const beast::error_code& ec, std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) return "timed out after " + std::to_string(timeout.count()) + " ms";
  return ec.message();
}

bool is_host(std::string_view name) {
  // The length test comes first, so the comparison cannot run past the end of "host". Only the
  // caller's name is folded; the literal is already lower case.
  return name.size() == 4 && std::equal(name.begin(), name.end(), "host", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

HttpResponse to_response(const websocket::response_type& res) {
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  for (const auto& field : res) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  out.body = res.body();
  return out;
}

// One queued frame. It owns its payload because Beast only borrows the bytes until the write
// completes; `done` carries the outcome back to the waiting caller.
struct Outgoing {
  enum class Kind { text, binary, ping, close } kind;
  std::string payload;
  std::uint16_t code = 0;
  std::shared_ptr<std::promise<beast::error_code>> done;
};

}  // namespace

nlohmann::json WsMessage::json() const { return nlohmann::json::parse(data, nullptr, false); }

// Once the io thread runs, the stream, read buffer and write queue belong to it alone. Its
// handlers capture `this`, so the object must stay at one address and outlive the thread.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer read_buffer;
  HttpResponse handshake;
  std::deque<Outgoing> outgoing;  // io thread only
  bool writing = false;           // io thread only
  bool closing = false;           // io thread only
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io_thread;

  // Guards the queues and `closed` below; `cv` is notified after a message, ping, pong or end is
  // recorded.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> messages;
  std::deque<std::string> pongs;
  std::vector<std::string> pings;
  std::optional<WsClose> closed;

  // The thread is joined before any member goes away, since its handlers use them. There is none
  // to join when connecting failed before start().
  ~Impl() {
    if (io_thread.joinable()) {
      work.reset();
      ioc.stop();
      io_thread.join();
    }
  }

  void start() {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mu);
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
      cv.notify_all();
    });
    read_next();
    // Keeps run() going after the last read has ended, so that a frame submitted later is still
    // handled and its caller gets an answer.
    work.emplace(ioc.get_executor());
    ioc.restart();  // the handshake ran it dry
    io_thread = std::thread([this] { ioc.run(); });
  }

  void read_next() {
    ws.async_read(read_buffer, [this](beast::error_code ec, std::size_t) {
      // Our own close handshake takes over the read; it reports the end.
      if (ec == net::error::operation_aborted && closing) return;
      std::lock_guard lock(mu);
      if (ec) {
        record_end(ec);
        return;
      }
      messages.push_back(WsMessage{!ws.got_text(), beast::buffers_to_string(read_buffer.data())});
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      read_buffer.consume(read_buffer.size());
      cv.notify_all();
      // Starting a read with `mu` held does not deadlock: Asio never runs the completion handler
      // inside the call that starts the operation.
      read_next();
    });
  }

  // io thread, `mu` held.
  void record_end(const beast::error_code& ec) {
    // The read and our close handshake can both report an end; the first one stands.
    if (closed) return;
    // No error means our async_close completed; error::closed means a read met the peer's close
    // frame. Either way ws.reason() holds what the peer sent.
    if (!ec || ec == websocket::error::closed) {
      const auto& r = ws.reason();
      closed = WsClose{static_cast<std::uint16_t>(r.code), std::string(r.reason.c_str()), true};
    } else {
      closed = WsClose{1006, ec.message(), false};
    }
    cv.notify_all();
  }

  // io thread: one frame at a time, in the order the test asked.
  void write_next() {
    if (outgoing.empty()) {
      writing = false;
      return;
    }
    writing = true;
    // The reference and the payload buffer stay valid while more frames are queued: push_back on a
    // deque does not move its elements, and this one is popped only in `finish`.
    Outgoing& o = outgoing.front();
    // The extra parameters swallow the byte count that async_write passes and the ping and close
    // operations do not.
    auto finish = [this](beast::error_code ec, auto&&...) {
      // The end is recorded before the promise is set, so close() finds it as soon as its submit
      // returns.
      if (outgoing.front().kind == Outgoing::Kind::close) {
        std::lock_guard lock(mu);
        record_end(ec);
      }
      outgoing.front().done->set_value(ec);
      outgoing.pop_front();
      write_next();
    };
    switch (o.kind) {
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary:
        // The setting persists on the stream, so it is made for each message.
        ws.text(o.kind == Outgoing::Kind::text);
        ws.async_write(net::buffer(o.payload), finish);
        break;
      case Outgoing::Kind::ping:
        ws.async_ping(websocket::ping_data(o.payload.data(), o.payload.size()), finish);
        break;
      case Outgoing::Kind::close:
        // Set before async_close starts, so that the read handler can tell the abort it causes
        // from a dropped connection.
        closing = true;
        ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code),
                                               beast::string_view(o.payload)),
                       finish);
        break;
    }
  }

  // Hands a frame to the io thread and blocks until it is written, or for a close until the
  // handshake ends. A timeout gives up only the wait: the frame stays queued and may still go out.
  std::expected<void, std::string> submit(Outgoing o, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    o.done = done;
    net::post(ioc, [this, o = std::move(o)]() mutable {
      outgoing.push_back(std::move(o));
      // With a write under way, its `finish` reaches this frame in turn.
      if (!writing) write_next();
    });
    if (result.wait_for(timeout) != std::future_status::ready) {
      return std::unexpected("not sent within " + std::to_string(timeout.count()) + " ms");
    }
    if (auto ec = result.get(); ec) return std::unexpected(ec.message());
    return {};
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it. That deletion stops
// and joins the io thread.
WsClient::~WsClient() = default;

std::expected<WsClient, WsConnectError> WsClient::connect(const std::string& host, std::uint16_t port,
                                                          const std::string& target,
                                                          const HttpHeaders& headers,
                                                          std::chrono::milliseconds timeout,
                                                          const std::string& source) {
  auto impl = std::make_unique<Impl>();
  auto& lowest = beast::get_lowest_layer(impl->ws);
  // An IPv6 address is bracketed to set its colons apart from the port: "::1" with 8080 becomes
  // "[::1]:8080".
  const std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);

  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(WsConnectError{"resolve " + host + ": " + ec.message(), {}});
  lowest.expires_after(timeout);
  ec = detail::connect_stream(impl->ioc, lowest, endpoints, source);
  if (ec)
    return std::unexpected(
        WsConnectError{"connect " + authority + ": " + describe_ws_error(ec, timeout), {}});
  // From here the WebSocket stream's own timeouts apply; a TCP expiry left running would cut the
  // connection later.
  lowest.expires_never();

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = timeout;
  // A quiet connection is kept however long the test pauses, and no automatic pings mix with those
  // the test sends.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl->ws.set_option(limits);
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    HttpHeaders seen;
    for (const auto& [name, value] : headers.fields()) {
      if (is_host(name)) continue;  // given to the handshake itself
      // The first value replaces Beast's own (User-Agent…); repeats add.
      if (!seen.contains(name)) {
        // For two values under one name, set() places the first and insert() adds the second;
        // set() twice would leave just the second.
        req.set(name, value);
        seen.add(name, "");
      } else {
        req.insert(name, value);
      }
    }
  }));
  impl->ws.read_message_max(kMessageLimit);
  // By default Beast may split a long message into several frames.
  impl->ws.auto_fragment(false);

  websocket::response_type res;
  const std::string host_field = headers.get("Host").value_or(authority);
  ec = run_op(impl->ioc, [&](auto handler) { impl->ws.async_handshake(res, host_field, target, handler); });
  if (ec) {
    HttpResponse answer = to_response(res);
    std::string message = "WebSocket handshake for " + target + ": " + describe_ws_error(ec, timeout);
    if (answer.status != 0) message += " (HTTP " + std::to_string(answer.status) + ")";
    return std::unexpected(WsConnectError{std::move(message), std::move(answer)});
  }
  // Stored before the io thread starts and not changed afterwards, so it can be read without the
  // lock.
  impl->handshake = to_response(res);
  impl->start();
  return WsClient(std::move(impl));
}

const HttpResponse& WsClient::handshake_response() const { return impl_->handshake; }

std::expected<void, std::string> WsClient::send_text(std::string_view text,
                                                     std::chrono::milliseconds timeout) {
  return impl_->submit(Outgoing{Outgoing::Kind::text, std::string(text), 0, nullptr}, timeout);
}

std::expected<void, std::string> WsClient::send_binary(std::string_view bytes,
                                                       std::chrono::milliseconds timeout) {
  return impl_->submit(Outgoing{Outgoing::Kind::binary, std::string(bytes), 0, nullptr}, timeout);
}

std::expected<void, std::string> WsClient::ping(std::string_view payload, std::chrono::milliseconds timeout) {
  // Checked on the caller's side, as building an oversized ping_data on the io thread would throw
  // there.
  if (payload.size() > websocket::ping_data::static_capacity)
    return std::unexpected("ping payload over 125 bytes");
  return impl_->submit(Outgoing{Outgoing::Kind::ping, std::string(payload), 0, nullptr}, timeout);
}

std::optional<WsMessage> WsClient::next_message(std::chrono::milliseconds timeout) {
  return wait_for_message(nullptr, timeout);
}

std::optional<WsMessage> WsClient::wait_for_message(const std::function<bool(const WsMessage&)>& match,
                                                    std::chrono::milliseconds timeout) {
  // Fixed once, so messages that do not match cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  for (;;) {
    while (!s.messages.empty()) {
      WsMessage m = std::move(s.messages.front());
      s.messages.pop_front();
      // A message that does not match is dropped for good. `match` runs with `mu` held, so it must
      // not call back into this client.
      if (!match || match(m)) return m;
    }
    // Looked at only once the queue is empty, so messages that came before the end are still
    // delivered.
    if (s.closed) return std::nullopt;
    if (!s.cv.wait_until(lock, deadline, [&] { return !s.messages.empty() || s.closed.has_value(); })) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> WsClient::next_pong(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return !s.pongs.empty() || s.closed.has_value(); }))
    return std::nullopt;
  // The wait also ends when the connection does; a pong already queued is still handed out first.
  if (s.pongs.empty()) return std::nullopt;
  std::string p = std::move(s.pongs.front());
  s.pongs.pop_front();
  return p;
}

std::vector<std::string> WsClient::pings_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

bool WsClient::is_open() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->closed.has_value();
}

std::optional<WsClose> WsClient::wait_closed(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  // The result can be ignored: after a timeout `closed` is still empty and is returned as such.
  s.cv.wait_for(lock, timeout, [&] { return s.closed.has_value(); });
  return s.closed;
}

std::expected<WsClose, std::string> WsClient::close(std::uint16_t code, std::string_view reason,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (auto already = wait_closed(0ms)) return *already;
  // A control frame holds 125 bytes and the close code takes 2, leaving 123.
  if (reason.size() > 123) return std::unexpected("close reason over 123 bytes");
  auto sent = impl_->submit(Outgoing{Outgoing::Kind::close, std::string(reason), code, nullptr}, timeout);
  // The peer may have closed first; its frame is the answer then.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Waits only for what submit left over: 4,900 ms spent of 5,000 leaves 100, and an overrun
  // counts as 0, which still looks once.
  if (auto done = wait_closed(std::max(left, 0ms))) return *done;
  if (!sent) return std::unexpected("close: " + sent.error());
  return std::unexpected("no close answer within " + std::to_string(timeout.count()) + " ms");
}

}  // namespace virelant::testkit
