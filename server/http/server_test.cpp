/*
 * Tests HttpServer over real loopback connections, with Beast clients or hand-written bytes on one
 * side and two io_context threads serving on the other. ServerTest registers the routes and starts
 * serve() before the test body runs; its handlers report back through atomics in the fixture.
 * ServerLimitsTest reuses all of this and only replaces options(), with short timeouts and a small
 * ConnectionLimiter whose open count the tests watch. Teardown completes the trigger timer, waits
 * for serve(), then stops the context and joins. The remaining tests run a server on a strand, or
 * check caps and binding alone.
 */
#include "server/http/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/http/connection_limit.hpp"
#include "server/http/extract.hpp"
#include "server/http/json_record.hpp"
#include "server/http/websocket.hpp"
#include "shared/async/watch.hpp"

namespace virelant::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct Code {
  std::string code;
  // The value is dereferenced only after f.ok() has confirmed that the field was read; a failure
  // is returned as text.
  static std::expected<Code, std::string> from_json(const nlohmann::json& j) {
    JsonFields f(j, "Code");
    auto code = f.required<std::string>("code");
    if (!f.ok()) return std::unexpected(f.error());
    return Code{*code};
  }
};

// What the server sends until it closes the connection or `limit` passes.
struct UntilClose {
  std::string bytes;
  bool closed = false;
};

// Uses poll and recv directly so that a connection that stays open ends the call at `limit`
// instead of blocking. Bytes read so far are returned in either case. It sees only what is still
// in the socket, not what an earlier Beast read has taken into its own buffer.
UntilClose read_until_close(tcp::socket& s, std::chrono::milliseconds limit) {
  UntilClose out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew on each turn, so the limit covers the whole call and not each wait for data.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Less than a millisecond left is cut to 0 and ends the call; a negative value must not reach
    // poll, which would take it as no timeout at all.
    if (left.count() <= 0) return out;
    pollfd p{s.native_handle(), POLLIN, 0};
    // A timeout and a failed poll both return with closed still false.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed,
    // so callers that need to tell them apart cannot use this.
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Gives its pieces in turn, then ends as told: with an empty piece, or with
// a failure. Counts what it was asked for.
class Pieces final : public ChunkSource {
 public:
  Pieces(std::vector<std::string> pieces, bool fail_at_end, std::shared_ptr<std::atomic<int>> asked)
      : pieces_(std::move(pieces)), fail_at_end_(fail_at_end), asked_(std::move(asked)) {}

  net::awaitable<std::expected<std::string, std::string>> next_chunk() override {
    // Counted before anything else, so the call that finds no piece left counts too, and a source
    // that was never asked stays at zero.
    ++*asked_;
    if (next_ < pieces_.size()) co_return pieces_[next_++];
    if (fail_at_end_) co_return std::unexpected(std::string("source gone"));
    co_return std::string();
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool fail_at_end_;
  std::shared_ptr<std::atomic<int>> asked_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    // The peer address in the answer lets tests that connect from other loopback addresses check
    // which one the server saw.
    router->get("/hello", [](Request& req) -> net::awaitable<Response> {
      co_return Response::text(200, "hello " + req.peer_address().to_string());
    });
    router->post(
        "/json",
        [](Request& req) -> net::awaitable<Response> {
          auto body = co_await json_body<Code>(req);
          // The error is itself a complete response (the 415 and 413 answers of FrameworkAnswers),
          // so it is passed on as it is.
          if (!body) co_return std::move(body.error());
          co_return Response::text(200, body->code);
        },
        RouteOptions{.body_limit = 32});
    router->get("/slow", [this](Request&) -> net::awaitable<Response> {
      // Set before the wait, so a test that sees it knows the request is in progress and has up to
      // 300 ms to act, well inside the default 2 s of shutdown grace.
      slow_started_ = true;
      net::steady_timer t(co_await net::this_coro::executor, 300ms);
      co_await t.async_wait(net::use_awaitable);
      co_return Response::text(200, "slow done");
    });
    router->get("/ws", [](Request& req) -> net::awaitable<Response> {
      auto upgrade = WebSocketUpgrade::from_request(req);
      if (!upgrade) co_return std::move(upgrade.error());
      // The connection's coroutine lives on after the route handler has returned. The lambda
      // captures nothing, so nothing of the handler's has to stay alive for it.
      co_return upgrade->on_upgrade([](std::unique_ptr<WebSocketConnection> ws) -> net::awaitable<void> {
        for (;;) {
          // At most 16 bytes a message: the commands below fit ("parts:88:1300" is 13), while the
          // 17 bytes sent by the limits test do not. Other read failures, such as the peer
          // closing, just end the coroutine.
          auto msg = co_await ws->read(16);
          if (!msg) {
            if (msg.error().error == WsReadError::TooBig) co_await ws->close(1009, "too big");
            co_return;
          }
          if (msg->data.starts_with("parts:")) {
            // "parts:H:B": one binary message of H bytes then B bytes.
            const auto colon = msg->data.find(':', 6);
            const auto head_size = std::stoul(msg->data.substr(6, colon - 6));
            const auto body_size = std::stoul(msg->data.substr(colon + 1));
            std::vector<std::uint8_t> head(head_size), body(body_size);
            // Two different patterns, wrapping at 256, so that swapped, shifted or lost parts show
            // up in the comparison; the client builds the same bytes.
            for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(i);
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
            (void)co_await ws->send_binary_parts(head, body);
            continue;
          }
          if (msg->data == "close-me") {
            co_await ws->close(1008, "Authentication failed");
            co_return;
          }
          if (msg->data == "wait") {
            // The deadline must leave the connection usable, since a close frame is sent after it.
            // If a second message arrives in time it is dropped and "wait" itself is echoed below.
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
    // Watches its client for 300 ms: "gone" as soon as it has left, else "here".
    router->get("/peer", [this](Request& req) -> net::awaitable<Response> {
      net::steady_timer tick(co_await net::this_coro::executor);
      for (int i = 0; i < 30; ++i) {
        if (req.peer_gone()) {
          // The client has left and cannot read the answer, so the flag is the only way the test
          // learns of this.
          peer_left_ = true;
          co_return Response::text(200, "gone");
        }
        // A timer fires once per expiry, so it is set again for every round; 30 rounds make up the
        // 300 ms.
        tick.expires_after(10ms);
        co_await tick.async_wait(net::use_awaitable);
      }
      co_return Response::text(200, "here");
    });
    router->get("/big", [](Request&) -> net::awaitable<Response> {
      co_return Response::text(200, std::string(32u << 20, 'x'));
    });
    // Announced length and how the source ends, by name.
    router->get("/stream/:kind", [this](Request& req) -> net::awaitable<Response> {
      const std::string kind(req.path_param("kind").value_or(""));
      std::vector<std::string> pieces{"ab", "cd"};
      std::uint64_t size = 4;
      bool fail = false;
      // The pieces hold 4 bytes. "fails" announces 6 and ends with an error, "short" announces 6
      // and ends normally, "over" announces 3 and has one byte too many. Any other name, such as
      // "whole", keeps the matching 4.
      if (kind == "fails") size = 6, fail = true;
      if (kind == "short") size = 6;
      if (kind == "over") size = 3;
      if (kind == "big") pieces.assign(64, std::string(1 << 20, 'x')), size = 64ull << 20;
      Response r;
      r.headers.add("content-type", "application/octet-stream");
      // Wrong on purpose and placed between two other headers, so a test can see both that the
      // server replaces the value and that it keeps the position.
      r.headers.add("content-length", "1");
      r.headers.add("x-after", "1");
      r.body = StreamBody{std::make_shared<Pieces>(std::move(pieces), fail, stream_asks_), size};
      co_return r;
    });
    router_ = router;

    // options() is virtual and is called from SetUp, not from a constructor, so the derived
    // fixture's version is the one used. Port 0 lets the system choose, so test runs do not
    // collide.
    auto bound =
        HttpServer::bind_address(io_.get_executor(), net::ip::make_address("127.0.0.1"), 0, options());
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::make_unique<HttpServer>(std::move(*bound));
    // Remembered for the shutdown test, which tries to connect to the port after the server has
    // stopped.
    port_ = server_->local_port();
    // Used as an event, not a clock: it never expires in practice and completes only when
    // shutdown() cancels it.
    trigger_ = std::make_unique<net::steady_timer>(io_, net::steady_timer::time_point::max());
    // Must come before the threads: io_.run() returns immediately if it finds no work.
    served_ = net::co_spawn(io_, server_->serve(router_, wait_trigger()), net::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Harmless when the test has already shut the server down: cancelling a timer nobody waits on
    // does nothing.
    shutdown();
    // A test that has called get() leaves the future invalid, and waiting on it then is undefined.
    // The 5 s bound keeps a server that fails to end from hanging the run.
    if (served_.valid()) served_.wait_for(5s);
    // serve() does not wait for upgraded WebSockets, whose pending reads would keep run() going;
    // the stop makes the threads joinable regardless.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  virtual ServerOptions options() { return {}; }

  // Cancellation arrives as an error code, not as an exception, so serve() sees its shutdown
  // awaitable complete normally.
  net::awaitable<void> wait_trigger() { co_await trigger_->async_wait(net::as_tuple(net::use_awaitable)); }
  void shutdown() {
    // Posted so that the cancel runs on a server thread; timer objects are not made for concurrent
    // use from several threads.
    net::post(io_, [this] { trigger_->cancel(); });
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  // Sends one request and reads one answer, throwing if the connection fails. The read buffer is
  // local, so bytes beyond this answer are lost: it suits one exchange at a time, not pipelined
  // requests.
  static bhttp::response<bhttp::string_body> exchange(tcp::socket& s, bhttp::request<bhttp::string_body> req,
                                                      bool head = false) {
    req.set(bhttp::field::host, "127.0.0.1");
    req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // The answer to a HEAD announces a length but carries no body; without the skip the parser
    // would wait for bytes that never come.
    parser.skip(head);
    bhttp::read(s, buffer, parser);
    return parser.release();
  }

  static bhttp::request<bhttp::string_body> make(bhttp::verb verb, std::string target, std::string body = {},
                                                 std::string type = {}) {
    // Version 11 is HTTP/1.1, where connections are kept alive unless a side says otherwise.
    bhttp::request<bhttp::string_body> req(verb, target, 11);
    if (!type.empty()) req.set(bhttp::field::content_type, type);
    req.body() = std::move(body);
    return req;
  }

  // Declared before the server and the trigger, so it is destroyed after them, as both use its
  // executor.
  net::io_context io_;
  net::io_context client_io_;
  std::shared_ptr<const Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<net::steady_timer> trigger_;
  std::future<std::expected<void, std::string>> served_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::atomic<bool> slow_started_{false};
  std::atomic<bool> peer_left_{false};
  std::shared_ptr<std::atomic<int>> stream_asks_ = std::make_shared<std::atomic<int>>(0);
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

TEST_F(ServerTest, StreamedBodyIsSentWholeInPlaceOfTheHandlersLength) {
  auto s = connect();
  net::write(s, net::buffer(std::string("GET /stream/whole HTTP/1.1\r\nHost: a\r\n\r\n")));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  bhttp::read(s, buffer, parser);
  const auto r = parser.release();
  EXPECT_EQ(r.body(), "abcd");
  // The framing length is ours, where the handler put its header.
  std::vector<std::string> names;
  // The fields are compared in the order received, so a length appended at the end or sent twice
  // would fail here.
  for (const auto& field : r) names.emplace_back(field.name_string());
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "content-length", "x-after"}));
  EXPECT_EQ(r[bhttp::field::content_length], "4");
  EXPECT_TRUE(r.keep_alive());

  // HEAD: the head alone, and the source is never asked.
  *stream_asks_ = 0;
  const auto head = exchange(s, make(bhttp::verb::head, "/stream/whole"), true);
  EXPECT_EQ(head[bhttp::field::content_length], "4");
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(*stream_asks_, 0);
  EXPECT_EQ(exchange(s, make(bhttp::verb::get, "/hello")).result_int(), 200);
}

TEST_F(ServerTest, StreamedBodyThatFailsOrMissesItsLengthIsCut) {
  for (const char* kind : {"fails", "short", "over"}) {
    SCOPED_TRACE(kind);
    auto s = connect();
    net::write(s, net::buffer("GET /stream/" + std::string(kind) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Read as raw bytes because a Beast read of a truncated message ends in an error, while the
    // test needs to see exactly what was sent.
    const auto got = read_until_close(s, 3s);
    EXPECT_TRUE(got.closed);
    // The head and the pieces that fit were sent; then the connection closed
    // short of the announced length, never with a clean end.
    const auto body_at = got.bytes.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string body = got.bytes.substr(body_at + 4);
    // For "over", "ab" fits into the announced 3 bytes and "cd" would make 4, so the second piece
    // is held back whole rather than cut to one byte.
    EXPECT_EQ(body, std::string(kind) == "over" ? "ab" : "abcd");
    EXPECT_NE(got.bytes.find(std::string(kind) == "over" ? "content-length: 3" : "content-length: 6"),
              std::string::npos);
  }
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
  // The /json route takes 32 bytes. The body with a hundred nines is 111 bytes and gets 413, while
  // {"code":"42"} is 13 and passes. The wrong content type gets 415 with a valid short body, so
  // only the type can be the cause.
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
    // A new connection per case, so a refusal that closes its connection cannot disturb the next
    // one.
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
  const auto r =
      exchange(s, make(bhttp::verb::post, "/json", std::string(512 * 1024, 'x'), "application/json"));
  EXPECT_EQ(r.result_int(), 413);
  // The unread rest of the body would otherwise be taken for the next request. Closing with unread
  // input can make TCP send a reset and lose the answer, which is why the client sends all 512 KiB
  // before it reads.
  EXPECT_FALSE(r.keep_alive());
}

TEST_F(ServerTest, AHandlerSeesItsClientLeaveButNotOneThatWaits) {
  auto staying = connect();
  EXPECT_EQ(exchange(staying, make(bhttp::verb::get, "/peer")).body(), "here");
  EXPECT_FALSE(peer_left_);
  {
    auto leaving = connect();
    auto req = make(bhttp::verb::get, "/peer");
    req.set(bhttp::field::host, "127.0.0.1");
    // The socket goes out of scope right after the request is written, which closes it while the
    // handler is still watching.
    bhttp::write(leaving, req);
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!peer_left_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(peer_left_);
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
  // After this the client sends nothing more, so the handler's 100 ms deadline passes.
  ws.write(net::buffer(std::string("wait")));
  beast::error_code ec;
  ws.read(buffer, ec);
  // Beast reports a received close frame as error::closed, and only then does reason() hold the
  // server's code and text.
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1008);
  EXPECT_EQ(std::string(ws.reason().reason.c_str()), "Authentication failed");

  beast::websocket::stream<tcp::socket> ws2(connect());
  ws2.handshake("127.0.0.1", "/ws");
  // One byte over the handler's limit of 16, which it answers with close code 1009.
  ws2.write(net::buffer(std::string(17, 'x')));
  buffer.clear();
  ws2.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws2.reason().code, 1009);
}

// A message written from two buffers arrives as one frame whose payload is
// the two joined, whatever the frame's length encoding.
TEST_F(ServerTest, WebSocketMessageInTwoPartsArrivesWhole) {
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  // The sums pick the three length encodings: 0+5 and 88+0 fit the 7-bit form (up to 125), 88+1300
  // = 1388 needs the 16-bit form, and 4+70000 = 70004 exceeds 65535 and needs the 64-bit one. The
  // last two cases also leave one part empty.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{88, 1300}, {4, 70000}, {0, 5}, {88, 0}};
  for (const auto& [head_size, body_size] : cases) {
    SCOPED_TRACE(std::to_string(head_size) + "+" + std::to_string(body_size));
    ws.write(net::buffer("parts:" + std::to_string(head_size) + ":" + std::to_string(body_size)));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_binary());
    std::string expected;
    for (std::size_t i = 0; i < head_size; ++i) expected.push_back(static_cast<char>(i));
    for (std::size_t i = 0; i < body_size; ++i) expected.push_back(static_cast<char>(i * 7 + 3));
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), expected);
  }
}

TEST_F(ServerTest, PlainGetOnUpgradeRouteIsRefused) {
  auto s = connect();
  const auto r = exchange(s, make(bhttp::verb::get, "/ws"));
  // Without upgrade headers from_request fails, and its error is the response the handler returns.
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
  // Sent without reading the answer, so that shutdown can be asked for once slow_started_ shows
  // the handler running.
  bhttp::write(busy, req);
  while (!slow_started_) std::this_thread::sleep_for(1ms);

  shutdown();

  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> slow;
  bhttp::read(busy, buffer, slow);
  EXPECT_EQ(slow.body(), "slow done");
  // The answer itself has to tell the client that the connection ends, since the server closes it
  // afterwards.
  EXPECT_FALSE(slow.keep_alive());

  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
  // Zero although the WebSocket is still open: upgraded connections are not part of this count.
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

// Moves on by one character after a match, so overlapping matches count as well: "aa" is found
// twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Short limits and small caps, so that the rules show within a test.
class ServerLimitsTest : public ServerTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.header_timeout = 300ms;
    o.idle_timeout = 500ms;
    o.progress_timeout = 300ms;
    o.websocket_idle_timeout = 400ms;
    // Created here because SetUp asks for the options before it binds. The fixture keeps its own
    // reference so that tests can read the number of places taken.
    limiter_ = std::make_shared<ConnectionLimiter>(ConnectionCaps{.total = 5, .per_peer = 2});
    o.connections = limiter_;
    return o;
  }

  tcp::socket connect_from(const char* local) {
    tcp::socket s(client_io_);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(net::ip::make_address(local), 0));
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  // The count changes on the server's threads some time after a client connects or closes, so it
  // is polled, for about 5 s at most.
  bool wait_open(std::size_t n) {
    // Generous: under a loaded machine filling the socket buffers alone can take a second.
    for (int i = 0; i < 2500 && limiter_->open() != n; ++i) std::this_thread::sleep_for(2ms);
    return limiter_->open() == n;
  }

  // A WebSocket upgrade asked for by hand: the peer answers no ping unless
  // the test does.
  tcp::socket connect_raw_websocket() {
    auto raw = connect();
    net::write(raw, net::buffer(std::string(
                        "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    return raw;
  }

  std::shared_ptr<ConnectionLimiter> limiter_;
};

TEST_F(ServerLimitsTest, SlowAndIdleConnectionsAreClosedWithoutAnAnswer) {
  // Five connections from three addresses: two, two and one. That is exactly what the caps of 5 in
  // total and 2 per peer admit, so none of them is refused with 503.
  auto silent = connect_from("127.0.0.2");
  auto half_header = connect_from("127.0.0.2");
  net::write(half_header, net::buffer(std::string("GET /hello HTTP/1.1\r\nHo")));
  auto stalled_body = connect_from("127.0.0.3");
  net::write(stalled_body,
             net::buffer(std::string("POST /json HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 20\r\n\r\n{\"co")));
  // The chunk header announces a huge size and no data follows. This has to end as a stalled read,
  // with no answer, and not as a 413 for the announced size.
  auto endless_chunk = connect_from("127.0.0.3");
  net::write(endless_chunk,
             net::buffer(std::string("POST /json HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n")));
  auto idle = connect();
  // This reads the whole answer, so anything found on the idle connection later would be something
  // the server sent on its own.
  EXPECT_EQ(exchange(idle, make(bhttp::verb::get, "/hello")).result_int(), 200);

  for (auto* s : {&silent, &half_header, &stalled_body, &endless_chunk, &idle}) {
    const auto got = read_until_close(*s, 3s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  // Their places are free again and the server still answers.
  EXPECT_TRUE(wait_open(0));
  auto fresh = connect();
  EXPECT_EQ(exchange(fresh, make(bhttp::verb::get, "/hello")).body(), "hello 127.0.0.1");
}

TEST_F(ServerLimitsTest, AnAnswerTheClientDoesNotReadIsDropped) {
  auto s = connect();
  net::write(s, net::buffer(std::string("GET /big HTTP/1.1\r\nHost: a\r\n\r\n")));
  // Waiting for 1 first matters: the count starts at 0, and the next check could pass before the
  // connection was even accepted.
  EXPECT_TRUE(wait_open(1));
  // 32 MiB fills every socket buffer between us; the write stalls.
  EXPECT_TRUE(wait_open(0));
}

TEST_F(ServerLimitsTest, AStreamedAnswerTheClientDoesNotReadIsDropped) {
  auto s = connect();
  net::write(s, net::buffer(std::string("GET /stream/big HTTP/1.1\r\nHost: a\r\n\r\n")));
  EXPECT_TRUE(wait_open(1));
  // 64 MiB in pieces fill every buffer between us; a piece's write stalls.
  EXPECT_TRUE(wait_open(0));
  // Pieces are asked for as the writing goes on. A server that collected the 64 MiB first would
  // have asked at least 64 times.
  EXPECT_LT(*stream_asks_, 64);
}

TEST_F(ServerLimitsTest, FramingThatCouldBeReadTwoWaysIsRefusedAndTheConnectionClosed) {
  // A complete request placed where a body could be. If the server went on reading the connection
  // after the refusal, this would earn a second answer containing "hello 127".
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string head;
    int status;
  };
  // /hello is registered for GET only, so a POST that got past the framing check would be answered
  // 405. In "gzip, chunked" the final chunked makes the end of the body clear, so the complaint is
  // about the unsupported coding: 501, not 400.
  const std::vector<Case> cases = {
      {"POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n", 400},
      {"POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n", 400},
      {"POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400},
      {"POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
      {"POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"POST /hello HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n", 400},
      {"POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400},
  };
  for (const auto& c : cases) {
    auto s = connect();
    net::write(s, net::buffer(c.head + "\r\n" + smuggled));
    const auto got = read_until_close(s, 3s);
    EXPECT_TRUE(got.closed) << c.head;
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.head << got.bytes;
    // One status line means one answer: the trailing request was not served.
    EXPECT_EQ(count_of(got.bytes, "HTTP/1.1"), 1u) << c.head << got.bytes;
    EXPECT_EQ(got.bytes.find("hello 127"), std::string::npos) << c.head;
  }

  // Chunked alone is sound: the body is read and the next request answered.
  auto s = connect();
  // The chunk size C is hexadecimal for 12, the length of {"code":"7"}. The second request goes
  // out in the same write, right behind the last chunk.
  net::write(s,
             net::buffer(std::string("POST /json HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\nC\r\n{\"code\":\"7\"}\r\n0\r\n\r\n") +
                         smuggled));
  // Shared by both reads, because the first one may already take in bytes of the second answer.
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> first;
  bhttp::read(s, buffer, first);
  EXPECT_EQ(first.body(), "7");
  bhttp::response<bhttp::string_body> second;
  bhttp::read(s, buffer, second);
  EXPECT_EQ(second.body(), "hello 127.0.0.1");
}

TEST_F(ServerLimitsTest, ConnectionsOverACapAreAnswered503AndClosed) {
  auto a1 = connect_from("127.0.0.2");
  auto a2 = connect_from("127.0.0.2");
  // Both places must be counted before the third connection asks. Silent connections keep a place
  // only for the 300 ms header_timeout, so long pauses between these steps would change the
  // counts.
  ASSERT_TRUE(wait_open(2));
  auto a3 = connect_from("127.0.0.2");
  auto refused = read_until_close(a3, 3s);
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.bytes;
  EXPECT_TRUE(refused.bytes.ends_with("\r\n\r\nService Unavailable")) << refused.bytes;

  // Another peer still gets in, up to the overall cap.
  auto b1 = connect_from("127.0.0.3");
  EXPECT_EQ(exchange(b1, make(bhttp::verb::get, "/hello")).body(), "hello 127.0.0.3");
  auto b2 = connect_from("127.0.0.3");
  auto c1 = connect_from("127.0.0.4");
  ASSERT_TRUE(wait_open(5));
  auto c2 = connect_from("127.0.0.4");
  EXPECT_TRUE(read_until_close(c2, 3s).bytes.starts_with("HTTP/1.1 503"));

  // A place given back is taken again.
  a1.close();
  // The server has to notice the close before the place is free, hence the wait before the next
  // connection.
  ASSERT_TRUE(wait_open(4));
  auto d1 = connect_from("127.0.0.5");
  EXPECT_EQ(exchange(d1, make(bhttp::verb::get, "/hello")).body(), "hello 127.0.0.5");
}

TEST_F(ServerLimitsTest, WebSocketsKeepTheirPlaceAndSilentPeersAreDropped) {
  // A peer that answers nothing is pinged, then dropped.
  auto raw = connect_raw_websocket();
  // With a limit of 400 ms the ping is due after 200 ms of silence and the close after 400, so
  // both fall well inside the 3 s.
  const auto got = read_until_close(raw, 3s);
  EXPECT_TRUE(got.closed);
  ASSERT_TRUE(got.bytes.starts_with("HTTP/1.1 101")) << got.bytes;
  // Skips the 101 answer with its blank line; what follows is WebSocket frames.
  const auto frames = got.bytes.substr(got.bytes.find("\r\n\r\n") + 4);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x89u);  // a ping
  EXPECT_TRUE(wait_open(0));

  // A live peer answers the pings and stays, holding its place meanwhile.
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  EXPECT_TRUE(wait_open(1));
  beast::flat_buffer buffer;
  // A marker for "not completed yet": the handler below overwrites it with the real result, so
  // finding it unchanged means the read is still pending.
  beast::error_code read_ec = net::error::would_block;
  // Beast answers pings only while a read is in progress and its context runs, so this read stays
  // open through the idle time.
  ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { read_ec = ec; });
  client_io_.run_for(1200ms);  // three idle limits; pongs go out from the pending read
  EXPECT_EQ(read_ec, net::error::would_block);
  // The text must outlive the asynchronous write.
  const std::string message = "still here";
  ws.async_write(net::buffer(message), [](beast::error_code, std::size_t) {});
  // A context that ran out of work stays stopped and would return from the next run at once;
  // restart clears that state.
  client_io_.restart();
  client_io_.run_for(2s);
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "still here");
  EXPECT_EQ(limiter_->open(), 1u);
}

TEST_F(ServerLimitsTest, APeerThatTalksButNeverAnswersAPingStays) {
  auto raw = connect_raw_websocket();
  std::string head;
  // May take in bytes after the blank line as well; they stay in head and are not counted. No
  // message has been sent yet, so no echo can be among them.
  net::read_until(raw, net::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // A masked text frame "hi" (a zero mask leaves the payload as it is).
  const std::string frame{'\x81', '\x82', '\0', '\0', '\0', '\0', 'h', 'i'};
  std::string got;
  // Three idle limits, a message every 100 ms, no pong ever.
  for (int i = 0; i < 12; ++i) {
    net::write(raw, net::buffer(frame));
    // Also sets the pace: on an open connection this call lasts its full 100 ms, so 12 rounds take
    // 1200 ms against a limit of 400.
    const auto part = read_until_close(raw, 100ms);
    ASSERT_FALSE(part.closed) << "dropped after " << i << " messages";
    got += part.bytes;
  }
  const auto rest = read_until_close(raw, 150ms);
  EXPECT_FALSE(rest.closed);
  got += rest.bytes;
  // The server's frames are unmasked, so each echo is 0x81, 0x02, "hi". Pings in between begin
  // with 0x89 and do not match.
  EXPECT_EQ(count_of(got, "\x81\x02hi"), 12u);
  EXPECT_EQ(limiter_->open(), 1u);
}

// A server awaited from a strand, as the agent's start-up awaits it, still
// serves its connections side by side: a handler that holds its thread does
// not hold another connection's answer.
TEST(ServerOnAStrand, AHandlerHoldingItsThreadDoesNotHoldOtherConnections) {
  net::io_context io;
  std::promise<void> freed;
  // Shared because the handler lambda holds a copy of it; a plain future cannot be copied.
  auto answered = freed.get_future().share();
  std::atomic<bool> holding{false};
  auto router = std::make_shared<Router>();
  router->get("/hold", [answered, &holding](Request&) -> net::awaitable<Response> {
    holding = true;
    // Blocks the thread itself instead of suspending the coroutine, which is the point of the
    // test. After 5 s it gives up and answers "held", so a failure shows as a wrong body and not
    // as a hang.
    const bool in_time = answered.wait_for(5s) == std::future_status::ready;
    co_return Response::text(200, in_time ? "freed" : "held");
  });
  router->get("/free", [](Request&) -> net::awaitable<Response> { co_return Response::text(200, "free"); });
  auto bound = HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), 0, {});
  ASSERT_TRUE(bound.has_value()) << bound.error();
  HttpServer server(std::move(*bound));
  auto [stop_tx, stop_rx] = async::watch_channel<bool>(false);
  // If connections ran on this strand too, /free would have to wait until /hold had finished.
  auto served = net::co_spawn(net::make_strand(io), server.serve(router, async::wait_until_true(stop_rx)),
                              net::use_future);
  std::vector<std::thread> threads;
  // Two threads are the minimum: one is held by /hold and the other has to answer /free.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  net::io_context client_io;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), server.local_port());
  const auto get = [&](const std::string& target) {
    tcp::socket s(client_io);
    s.connect(at);
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "x");
    bhttp::write(s, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    return res.body();
  };
  // On a thread of its own, because this request does not return until the promise is set below.
  auto held = std::async(std::launch::async, get, "/hold");
  for (int i = 0; i < 500 && !holding; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(holding);
  EXPECT_EQ(get("/free"), "free");
  // Only after /free has been answered, which proves that the answer came while the other thread
  // was still blocked.
  freed.set_value();
  EXPECT_EQ(held.get(), "freed");

  stop_tx.send(true);
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
  io.stop();
  for (auto& t : threads) t.join();
}

// 896 leaves 128 of 1024 descriptors free, and 36 leaves 64 of 100. The per-peer value 224 is a
// quarter of 896, but at 20000 it stays at 256, where a quarter of 16384 would be 4096. Even a
// tiny limit must leave room for one connection.
TEST(ConnectionCaps, KeepRoomBelowTheDescriptorLimit) {
  EXPECT_EQ(connection_caps_for(1024).total, 896u);
  EXPECT_EQ(connection_caps_for(1024).per_peer, 224u);
  EXPECT_EQ(connection_caps_for(20000).total, 16384u);
  EXPECT_EQ(connection_caps_for(20000).per_peer, 256u);
  EXPECT_EQ(connection_caps_for(100).total, 36u);
  EXPECT_GE(connection_caps_for(8).total, 1u);
}

TEST(ServerBind, ReportsTheSystemError) {
  net::io_context io;
  // Stays in scope to the end of the test and so keeps its port taken, which makes the second bind
  // fail.
  auto first = HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(first.has_value());
  auto second =
      HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), first->local_port());
  ASSERT_FALSE(second.has_value());
  // 98 is EADDRINUSE on Linux; other systems number and word it differently.
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");

  // Parameters, not captures: the lambda is gone once the coroutine starts.
  auto resolved = net::co_spawn(
      io,
      [](net::any_io_executor ex) -> net::awaitable<std::string> {
        auto s = co_await HttpServer::bind(ex, "localhost", 0);
        co_return s ? std::string("ok") : s.error();
      }(io.get_executor()),
      net::use_future);
  // The test has no other thread, so the coroutine runs inside this call. Asking the future first
  // would wait forever.
  io.run();
  EXPECT_EQ(resolved.get(), "ok");
}

}  // namespace
}  // namespace virelant::http
