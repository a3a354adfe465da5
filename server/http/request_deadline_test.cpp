// Slow bodies against a real listener: before a handler vouches for the
// caller, a request's header and body must be in by its deadline however
// the bytes trickle; afterwards the body must keep a minimum rate, and may
// then take as long as it needs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/server.hpp"
#include "tests/support/http_client.hpp"

namespace virelant::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 800ms;
constexpr auto kRateWindow = 600ms;

ServerOptions slow_body_options() {
  ServerOptions o;
  o.header_timeout = 500ms;
  o.request_timeout = kRequestTimeout;
  // Long enough that only the rules under test can end these connections.
  o.progress_timeout = 20s;
  o.idle_timeout = 20s;
  o.min_body_rate = 1024;
  o.body_rate_window = kRateWindow;
  return o;
}

class RequestDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    // Reads the whole body as a request nobody has vouched for.
    router->post("/open", [](Request& req) -> net::awaitable<Response> {
      auto body = co_await req.read_body();
      co_return Response::text(200, body ? "got " + std::to_string(body->size()) : "failed");
    });
    // Vouches for the caller first, then reads the body in pieces, working
    // a little between them as an upload writing to disk would.
    router->post(
        "/vouched",
        [](Request& req) -> net::awaitable<Response> {
          req.mark_authenticated();
          std::uint64_t total = 0;
          std::array<char, 4096> piece{};
          for (;;) {
            auto got = co_await req.read_body_some(piece);
            if (!got) co_return Response::text(200, "failed");
            if (*got == 0) break;
            total += *got;
            net::steady_timer work(co_await net::this_coro::executor, 1ms);
            co_await work.async_wait(net::use_awaitable);
          }
          co_return Response::text(200, "got " + std::to_string(total));
        },
        RouteOptions{.upload = true});

    auto bound = HttpServer::bind_address(io_.get_executor(), net::ip::make_address("127.0.0.1"), 0,
                                          slow_body_options());
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::make_unique<HttpServer>(std::move(*bound));
    port_ = server_->local_port();
    trigger_ = std::make_unique<net::steady_timer>(io_, net::steady_timer::time_point::max());
    served_ = net::co_spawn(io_, server_->serve(router, wait_trigger()), net::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    net::post(io_, [this] { trigger_->cancel(); });
    if (served_.valid()) served_.wait_for(5s);
    io_.stop();
    thread_.join();
  }

  net::awaitable<void> wait_trigger() { co_await trigger_->async_wait(net::as_tuple(net::use_awaitable)); }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  static std::string head(std::string_view target, std::size_t length) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  // Sends `body` to `target` `piece` bytes at a time, one piece every `gap`.
  testkit::Trickled send_slowly(std::string_view target, const std::string& body, std::size_t piece,
                                std::chrono::milliseconds gap) const {
    return testkit::http_trickle("127.0.0.1", port_, head(target, body.size()), body, piece, gap, 10s);
  }

  net::io_context io_;
  net::io_context client_io_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<net::steady_timer> trigger_;
  std::future<std::expected<void, std::string>> served_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(RequestDeadlineTest, TricklingCannotHoldARequestNobodyVouchedFor) {
  // A byte every 100 ms is progress enough for any progress limit; the
  // request's own deadline still ends it, without an answer.
  const auto trickled = send_slowly("/open", std::string(4000, 'x'), 1, 100ms);
  EXPECT_TRUE(trickled.closed);
  EXPECT_EQ(trickled.received, "");
  EXPECT_GE(trickled.took, kRequestTimeout - 50ms);
  EXPECT_LT(trickled.took, 3s);

  // A body in by the deadline is read and answered, and a later request on
  // the same connection gets a deadline of its own.
  auto s = connect();
  const int fd = s.native_handle();
  for (int i = 0; i < 2; ++i) {
    if (i != 0) std::this_thread::sleep_for(kRequestTimeout);
    const std::string request = head("/open", 3) + "abc";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::array<char, 512> buf{};
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string_view(buf.data(), static_cast<std::size_t>(n)).find("got 3"),
              std::string_view::npos);
  }
}

TEST_F(RequestDeadlineTest, AVouchedForBodyKeepsAMinimumRateAndNoDeadline) {
  const struct {
    std::string label;
    std::size_t size, piece;
    std::chrono::milliseconds gap;
    bool answered;
  } cases[] = {
      // 10 bytes a second: far below 1 KiB/s over each window.
      {"trickled", 4000, 1, 100ms, false},
      // 10 KiB/s for twice the request deadline: no deadline holds it.
      {"steady", 16 * 1024, 1024, 100ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto sent = send_slowly("/vouched", std::string(c.size, 'x'), c.piece, c.gap);
    if (c.answered) {
      EXPECT_NE(sent.received.find("got " + std::to_string(c.size)), std::string::npos) << sent.received;
      EXPECT_GT(sent.took, kRequestTimeout);
    } else {
      EXPECT_TRUE(sent.closed);
      EXPECT_EQ(sent.received, "");
      EXPECT_GE(sent.took, kRateWindow - 50ms);
      EXPECT_LT(sent.took, 3s);
    }
  }
}

}  // namespace
}  // namespace virelant::http
