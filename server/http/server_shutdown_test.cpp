// Graceful shutdown against clients that would hold it forever: after the
// grace period every request still in progress is cut, each in the way its
// handler can see, and serve() returns within its bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "server/http/server.hpp"

namespace virelant::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cancelled wait ends here just like one that ran out, because as_tuple turns the error into a
// discarded value; a caller that cares must check its own stop condition afterwards.
net::awaitable<void> pause(Clock::duration d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::as_tuple(net::use_awaitable));
}

// 64 MiB that a client never reads.
class Endless final : public ChunkSource {
 public:
  net::awaitable<std::expected<std::string, std::string>> next_chunk() override {
    // Each piece is 1 MiB and none is ever empty, so the source never ends by itself: the 64 MiB
    // announced by the /download handler is 64 of these.
    co_return std::string(1 << 20, 'x');
  }
};

// Written by handlers on the io_ threads and read by the test thread, hence the atomics. Handlers
// hold it by shared_ptr, so one that is still suspended never points at a dead object.
struct Seen {
  std::atomic<int> started{0};
  std::atomic<bool> upload_cancelled{false};
  std::atomic<bool> work_stopped{false};
};

class ShutdownCut : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    // A body read to its end, as an upload does.
    router->post("/upload", [seen = seen_](Request& req) -> net::awaitable<Response> {
      ++seen->started;
      char buffer[4096];
      for (;;) {
        auto got = co_await req.read_body_some(buffer);
        if (!got) {
          // Another kind of read failure leaves the flag false, so the test can tell a cut from a
          // client that merely went away.
          seen->upload_cancelled = got.error().kind == BodyErrorKind::Cancelled;
          break;
        }
        if (*got == 0) break;
      }
      co_return Response::text(200, "read");
    });
    // Long work that looks at the request's stop token, as an archive build does.
    router->get("/work", [seen = seen_](Request& req) -> net::awaitable<Response> {
      ++seen->started;
      const auto stop = req.stop_token();
      // 3000 rounds of 10 ms are 30 s, far past the 700 ms of grace and cut wait, so within the
      // test only the stop token can end this loop, about 10 ms after it is raised.
      for (int i = 0; i < 3000 && !stop.stop_requested(); ++i) co_await pause(10ms);
      seen->work_stopped = stop.stop_requested();
      co_return Response::text(200, "worked");
    });
    router->get("/download", [seen = seen_](Request&) -> net::awaitable<Response> {
      ++seen->started;
      Response r;
      r.body = StreamBody{std::make_shared<Endless>(), 64ull << 20};
      co_return r;
    });
    // Waits on something the cut does not touch.
    router->get("/stuck", [seen = seen_](Request&) -> net::awaitable<Response> {
      ++seen->started;
      // Far longer than grace plus cut wait, so serve() has to return while this handler is still
      // suspended.
      co_await pause(30s);
      co_return Response::text(200, "late");
    });

    ServerOptions options;
    options.shutdown_grace = 200ms;
    options.cut_wait = 500ms;
    auto bound = HttpServer::bind_address(io_.get_executor(), net::ip::make_address("127.0.0.1"), 0, options);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::make_unique<HttpServer>(std::move(*bound));
    trigger_ = std::make_unique<net::steady_timer>(io_, net::steady_timer::time_point::max());
    auto wait = [this]() -> net::awaitable<void> {
      co_await trigger_->async_wait(net::as_tuple(net::use_awaitable));
    };
    // Spawned before the threads start: io_.run() returns at once when the context has no work.
    served_ = net::co_spawn(io_, server_->serve(router, wait()), net::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The /stuck timer still has most of its 30 s to go and would keep run() busy; without the
    // stop, the joins would wait for it.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  tcp::socket send(const std::string& request) {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->local_port()));
    net::write(s, net::buffer(request));
    return s;
  }

  // True once the server has closed `s` (what it sent before is skipped).
  static bool closed_by_server(tcp::socket& s) {
    // Blocking reads make the loop below end on an error alone, so data still buffered from the
    // download is drained before the close shows.
    s.non_blocking(false);
    char buffer[65536];
    boost::system::error_code ec;
    while (!ec) s.read_some(net::buffer(buffer), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  net::io_context io_;
  net::io_context client_io_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<net::steady_timer> trigger_;
  std::future<std::expected<void, std::string>> served_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(ShutdownCut, RequestsStillRunningAfterTheGracePeriodAreCut) {
  // Ten body bytes of the announced 1000000 are sent, so the handler's next read waits for data
  // that never comes.
  auto upload = send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nsome of it");
  auto work = send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
  auto download = send("GET /download HTTP/1.1\r\nHost: x\r\n\r\n");
  auto stuck = send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  // All four handlers must be running before the trigger, up to 2.5 s; a connection whose request
  // had not begun would be closed as idle and prove nothing.
  for (int i = 0; i < 500 && seen_->started < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(seen_->started, 4);

  const auto asked = Clock::now();
  // Cancelling completes the pending wait, which is the event serve() takes as its shutdown
  // signal.
  net::post(io_, [this] { trigger_->cancel(); });
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready) << "serve() did not return";
  EXPECT_TRUE(served_.get().has_value());
  // Not before the grace period: requests get their chance to finish.
  EXPECT_GE(Clock::now() - asked, 200ms);

  EXPECT_TRUE(seen_->upload_cancelled) << "the stalled body read did not fail as cancelled";
  EXPECT_TRUE(seen_->work_stopped) << "the long work's stop token was not raised";
  for (auto* s : {&upload, &work, &download, &stuck}) EXPECT_TRUE(closed_by_server(*s));
}

}  // namespace
}  // namespace virelant::http
