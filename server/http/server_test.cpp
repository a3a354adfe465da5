#include "server/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/http/extract.hpp"
#include "server/http/json_record.hpp"
#include "server/http/websocket.hpp"

namespace virelant::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct Code {
  std::string code;
  static std::expected<Code, std::string> from_json(const nlohmann::json& j) {
    JsonFields f(j, "Code");
    auto code = f.required<std::string>("code");
    if (!f.ok()) return std::unexpected(f.error());
    return Code{*code};
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request& req) -> net::awaitable<Response> {
      co_return Response::text(200, "hello " + req.peer_address().to_string());
    });
    router->post("/json", [](Request& req) -> net::awaitable<Response> {
      auto body = co_await json_body<Code>(req);
      if (!body) co_return std::move(body.error());
      co_return Response::text(200, body->code);
    }, RouteOptions{.body_limit = 32});
    router->get("/slow", [this](Request&) -> net::awaitable<Response> {
      slow_started_ = true;
      net::steady_timer t(co_await net::this_coro::executor, 300ms);
      co_await t.async_wait(net::use_awaitable);
      co_return Response::text(200, "slow done");
    });
    router->get("/ws", [](Request& req) -> net::awaitable<Response> {
      auto upgrade = WebSocketUpgrade::from_request(req);
      if (!upgrade) co_return std::move(upgrade.error());
      co_return upgrade->on_upgrade([](std::unique_ptr<WebSocketConnection> ws) -> net::awaitable<void> {
        for (;;) {
          auto msg = co_await ws->read(16);
          if (!msg) {
            if (msg.error().error == WsReadError::TooBig) co_await ws->close(1009, "too big");
            co_return;
          }
          if (msg->data == "close-me") {
            co_await ws->close(1008, "Authentication failed");
            co_return;
          }
          if (msg->data == "wait") {
            auto timed = co_await ws->read_until(16, std::chrono::steady_clock::now() + 100ms);
            if (!timed && timed.error().error == WsReadError::TimedOut) {
              co_await ws->close(1008, "Authentication failed");
              co_return;
            }
          }
          co_await ws->send_text(msg->data);
        }
      });
    });
    router_ = router;

    auto bound = HttpServer::bind_address(io_.get_executor(), net::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::make_unique<HttpServer>(std::move(*bound));
    port_ = server_->local_port();
    trigger_ = std::make_unique<net::steady_timer>(io_, net::steady_timer::time_point::max());
    served_ = net::co_spawn(io_, server_->serve(router_, wait_trigger()), net::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    shutdown();
    if (served_.valid()) served_.wait_for(5s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  net::awaitable<void> wait_trigger() { co_await trigger_->async_wait(net::as_tuple(net::use_awaitable)); }
  void shutdown() {
    net::post(io_, [this] { trigger_->cancel(); });
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  static bhttp::response<bhttp::string_body> exchange(tcp::socket& s, bhttp::request<bhttp::string_body> req,
                                                      bool head = false) {
    req.set(bhttp::field::host, "127.0.0.1");
    req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    bhttp::read(s, buffer, parser);
    return parser.release();
  }

  static bhttp::request<bhttp::string_body> make(bhttp::verb verb, std::string target, std::string body = {},
                                                 std::string type = {}) {
    bhttp::request<bhttp::string_body> req(verb, target, 11);
    if (!type.empty()) req.set(bhttp::field::content_type, type);
    req.body() = std::move(body);
    return req;
  }

  net::io_context io_;
  net::io_context client_io_;
  std::shared_ptr<const Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<net::steady_timer> trigger_;
  std::future<std::expected<void, std::string>> served_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::atomic<bool> slow_started_{false};
};

TEST_F(ServerTest, KeepAliveHeadAndPeerAddress) {
  auto s = connect();
  auto r1 = exchange(s, make(bhttp::verb::get, "/hello"));
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "hello 127.0.0.1");
  EXPECT_TRUE(r1.keep_alive());

  auto r2 = exchange(s, make(bhttp::verb::head, "/hello"), true);
  EXPECT_EQ(r2.result_int(), 200);
  EXPECT_EQ(r2[bhttp::field::content_length], "15");
  EXPECT_TRUE(r2.body().empty());

  // Still the same connection after a HEAD.
  auto r3 = exchange(s, make(bhttp::verb::get, "/hello"));
  EXPECT_EQ(r3.body(), "hello 127.0.0.1");
}

TEST_F(ServerTest, FrameworkAnswers) {
  struct Case {
    bhttp::verb verb;
    const char* target;
    std::string body;
    std::string type;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {bhttp::verb::get, "/json", "", "", 405, ""},
      {bhttp::verb::post, "/json", R"({"code":"1"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {bhttp::verb::post, "/json", R"({"code":")" + std::string(100, '9') + "\"}", "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {bhttp::verb::post, "/json", R"({"code":"42"})", "application/json", 200, "42"},
      {bhttp::verb::get, "/nothing", "", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto s = connect();
    const auto r = exchange(s, make(c.verb, c.target, c.body, c.type));
    EXPECT_EQ(r.result_int(), c.status) << c.target << " " << c.status;
    EXPECT_EQ(r.body(), c.text) << c.target << " " << c.status;
  }
}

TEST_F(ServerTest, LargeBodyRefusedBeforeItIsReadStillGetsTheAnswer) {
  auto s = connect();
  // The whole body is sent before the answer is read; the server answers
  // after reading only a little of it and must not reset the connection.
  const auto r = exchange(s, make(bhttp::verb::post, "/json", std::string(512 * 1024, 'x'), "application/json"));
  EXPECT_EQ(r.result_int(), 413);
  EXPECT_FALSE(r.keep_alive());
}

TEST_F(ServerTest, MalformedRequestIs400) {
  auto s = connect();
  net::write(s, net::buffer(std::string("NOT A REQUEST\r\n\r\n")));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> r;
  bhttp::read(s, buffer, r);
  EXPECT_EQ(r.result_int(), 400);
}

TEST_F(ServerTest, WebSocketEchoLimitsAndClose) {
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  beast::flat_buffer buffer;
  ws.write(net::buffer(std::string("hi")));
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hi");

  // A deadline that passes still lets the server send its close frame.
  buffer.clear();
  ws.write(net::buffer(std::string("wait")));
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1008);
  EXPECT_EQ(std::string(ws.reason().reason.c_str()), "Authentication failed");

  beast::websocket::stream<tcp::socket> ws2(connect());
  ws2.handshake("127.0.0.1", "/ws");
  ws2.write(net::buffer(std::string(17, 'x')));
  buffer.clear();
  ws2.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws2.reason().code, 1009);
}

TEST_F(ServerTest, PlainGetOnUpgradeRouteIsRefused) {
  auto s = connect();
  const auto r = exchange(s, make(bhttp::verb::get, "/ws"));
  EXPECT_EQ(r.result_int(), 400);
}

TEST_F(ServerTest, GracefulShutdownFinishesRequestsButNotWebSockets) {
  // An upgraded connection that stays open.
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  // An idle keep-alive connection.
  auto idle = connect();
  EXPECT_EQ(exchange(idle, make(bhttp::verb::get, "/hello")).result_int(), 200);
  // A request in progress.
  auto busy = connect();
  auto req = make(bhttp::verb::get, "/slow");
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(busy, req);
  while (!slow_started_) std::this_thread::sleep_for(1ms);

  shutdown();

  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> slow;
  bhttp::read(busy, buffer, slow);
  EXPECT_EQ(slow.body(), "slow done");
  EXPECT_FALSE(slow.keep_alive());

  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
  EXPECT_EQ(server_->active_connections(), 0u);

  // The idle connection was closed.
  char byte;
  beast::error_code ec;
  idle.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
  // No new connections.
  tcp::socket late(client_io_);
  late.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_TRUE(ec);
  // The WebSocket still works.
  ws.write(net::buffer(std::string("still here")));
  buffer.clear();
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "still here");
}

TEST(ServerBind, ReportsTheSystemError) {
  net::io_context io;
  auto first = HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(first.has_value());
  auto second = HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), first->local_port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");

  // Parameters, not captures: the lambda is gone once the coroutine starts.
  auto resolved = net::co_spawn(
      io,
      [](net::any_io_executor ex) -> net::awaitable<std::string> {
        auto s = co_await HttpServer::bind(ex, "localhost", 0);
        co_return s ? std::string("ok") : s.error();
      }(io.get_executor()),
      net::use_future);
  io.run();
  EXPECT_EQ(resolved.get(), "ok");
}

}  // namespace
}  // namespace virelant::http
