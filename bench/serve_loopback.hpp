#pragma once
// Serves a router on 127.0.0.1:PORT with THREADS run-time threads until
// SIGINT or SIGTERM: the serving loop of the side-by-side bench servers.
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/server.hpp"

namespace virelant::bench {

// `listening` runs once the port is bound, before serving starts. The exit
// status for main: 1 when the port cannot be bound.
inline int serve_loopback(std::shared_ptr<const http::Router> router, std::uint16_t port, int threads,
                          const std::function<void()>& listening = {}) {
  namespace net = boost::asio;
  // A load generator that drops a connection mid-body must not end the
  // server, as it does not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  net::io_context io(threads);
  auto server = http::HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), port);
  if (!server) {
    std::fprintf(stderr, "bind failed: %s\n", server.error().c_str());
    return 1;
  }
  if (listening) listening();
  net::signal_set signals(io, SIGINT, SIGTERM);
  // Coroutine parameters, not lambda captures: the lambdas are temporaries.
  auto stop_on_signal = [](net::signal_set& s) -> net::awaitable<void> {
    co_await s.async_wait(net::as_tuple(net::use_awaitable));
  };
  auto serve = [](http::HttpServer& srv, std::shared_ptr<const http::Router> r,
                  net::awaitable<void> stop) -> net::awaitable<void> {
    co_await srv.serve(std::move(r), std::move(stop));
  };
  net::co_spawn(io, serve(*server, std::move(router), stop_on_signal(signals)), net::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace virelant::bench
