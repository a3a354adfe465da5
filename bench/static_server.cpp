// Serves a web folder through the agent's router on 127.0.0.1:PORT with
// THREADS run-time threads, until SIGINT or SIGTERM.
//   virelant_bench_static_server WEB_DIR PORT THREADS
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/core/app_state.hpp"
#include "server/agent/router.hpp"
#include "server/http/server.hpp"

using namespace virelant;
namespace net = boost::asio;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WEB_DIR PORT THREADS\n", argv[0]);
    return 2;
  }
  const std::string web = argv[1];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const int threads = std::max(1, std::atoi(argv[3]));

  auto state = std::make_shared<AppState>();
  request_security::SecurityConfig security;
  security.allowed_hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  auto router = build_router_for_ingress(state, security, web, upload_body_limit(50ull << 20, 5),
                                         request_security::RequestIngress::MainListener);

  net::io_context io(threads);
  auto server = http::HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), port);
  if (!server) {
    std::fprintf(stderr, "bind failed: %s\n", server.error().c_str());
    return 1;
  }
  net::signal_set signals(io, SIGINT, SIGTERM);
  // Coroutine parameters, not lambda captures: the lambdas are temporaries.
  auto stop_on_signal = [](net::signal_set& s) -> net::awaitable<void> {
    co_await s.async_wait(net::as_tuple(net::use_awaitable));
  };
  auto serve = [](http::HttpServer& srv, std::shared_ptr<const http::Router> r,
                  net::awaitable<void> stop) -> net::awaitable<void> {
    co_await srv.serve(std::move(r), std::move(stop));
  };
  net::co_spawn(io, serve(*server, router, stop_on_signal(signals)), net::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
