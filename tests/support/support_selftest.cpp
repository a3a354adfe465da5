/*
 * Provides two loopback servers for testing HTTP and WebSocket clients: one answers with fixed
 * behaviours chosen by path or message, the other never accepts. TestServer runs an accept loop
 * and one coroutine per connection on a single background thread, so the sessions need no locks. A
 * connection starts as HTTP and moves to ws_session() when a request asks for an upgrade.
 */
#include "tests/support/support_selftest.hpp"

#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace virelant::testkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

// ioc_ is declared first because acceptor_ is built from it and must be destroyed before it.
struct TestServer::Impl {
  Impl() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, which can be read back only after the bind. Since
    // listen() also runs here, clients can connect as soon as the constructor returns.
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts: run() returns at once when the context has no work.
    net::co_spawn(ioc_, accept_loop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    // stop() makes run() return even with sessions still open, so the join cannot hang on an idle
    // client. Coroutines still suspended are destroyed with ioc_.
    ioc_.stop();
    thread_.join();
  }
  // Numbers connections from 1. Each session sends its number as X-Conn, so two answers with the
  // same number show that the client reused its connection.
  net::awaitable<void> accept_loop() {
    for (int id = 1;; ++id) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(ioc_, session(std::move(socket), id), net::detached);
    }
  }

  static net::awaitable<void> session(tcp::socket socket, int id) {
    beast::tcp_stream stream(std::move(socket));
    // Outlives the loop because a read may take in bytes of the next request, which the following
    // read must find here.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, net::redirect_error(net::use_awaitable, ec));
      if (ec == http::error::end_of_stream) co_return;
      // Covers malformed requests as well as broken connections; in the latter case the write
      // simply fails and its error is ignored.
      if (ec) {
        static constexpr std::string_view bad =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await net::async_write(stream, net::buffer(bad), net::redirect_error(net::use_awaitable, ec));
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      if (websocket::is_upgrade(req)) {
        co_await ws_session(std::move(stream), std::move(req));
        co_return;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set("X-Conn", std::to_string(id));
      res.keep_alive(req.keep_alive());
      if (req.target() == "/echo") {
        json headers = json::array();
        // Pairs in a list rather than an object, so repeated headers and their order are kept.
        for (const auto& f : req) headers.push_back({std::string(f.name_string()), std::string(f.value())});
        res.body() = json{
            {"method", std::string(req.method_string())},
            {"target", std::string(req.target())},
            {"body", req.body()},
            {"headers",
             headers}}.dump();
      } else if (req.target() == "/cookies") {
        // insert() adds a second Set-Cookie field where set() would replace the first.
        res.insert(http::field::set_cookie, "a=1");
        res.insert(http::field::set_cookie, "b=2");
      } else if (req.target() == "/close") {
        res.keep_alive(false);
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      // Cleared after prepare_payload(), so a HEAD answer still states the Content-Length its body
      // would have had.
      if (req.method() == http::verb::head) res.body().clear();
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      if (ec || !res.keep_alive()) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  static net::awaitable<void> ws_session(beast::tcp_stream stream, http::request<http::string_body> req) {
    beast::error_code ec;
    auto refuse = [&](http::status status, std::string body) {
      http::response<http::string_body> res{status, req.version()};
      res.body() = std::move(body);
      res.keep_alive(false);
      res.prepare_payload();
      return res;
    };
    // The token is checked first: a request lacking both token and allowed origin gets 401, and
    // one with a token but another origin gets 403.
    if (req[http::field::authorization].empty() || req[http::field::origin] != "http://allowed.test") {
      auto res = req[http::field::authorization].empty() ? refuse(http::status::unauthorized, "no token")
                                                         : refuse(http::status::forbidden, "bad origin");
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // The upgrade request was already read by session(), so it is passed in; otherwise the accept
    // would wait for a second one.
    co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      std::string msg = beast::buffers_to_string(buffer.data());
      // Without this the next message would be appended to the one just copied.
      buffer.consume(buffer.size());
      const bool text = ws.got_text();
      // The command words count only in text messages; a binary "close" is echoed like other data.
      if (text && msg == "close") {
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"),
                                net::redirect_error(net::use_awaitable, ec));
        // Drain until the client's answering close frame ends the read.
        while (!ec) co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        co_return;
      }
      if (text && msg == "drop") {
        // Closes the TCP connection with no close frame, so the client sees it break off.
        beast::get_lowest_layer(ws).close();
        co_return;
      }
      if (text && msg == "ping") {
        // Sends no message back. The client's pong is handled inside the next async_read().
        co_await ws.async_ping("srv", net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      if (text && msg == "headers") {
        // The values come from the upgrade request. A client that sent X-Repeat twice gets
        // "x_repeat": 2.
        msg = json{{"host", std::string(req[http::field::host])},
                   {"origin", std::string(req[http::field::origin])},
                   {"authorization", std::string(req[http::field::authorization])},
                   {"x_repeat", req.count("X-Repeat")}}
                  .dump();
      }
      // Echoes in the type received, text as text and binary as binary.
      ws.text(text);
      co_await ws.async_write(net::buffer(msg), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
TestServer::~TestServer() = default;
std::uint16_t TestServer::port() const { return impl_->port_; }

// The acceptor's constructor opens, binds and listens, but nothing accepts. The system still
// completes connections from its backlog, so a client connects and then waits for an answer that
// never comes.
struct SilentListener::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {}
SilentListener::~SilentListener() = default;
std::uint16_t SilentListener::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace virelant::testkit
