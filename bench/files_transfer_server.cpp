// The agent's router with a Files home folder and one session that is the
// active Controller, on 127.0.0.1:PORT, for bench/files_transfer_compare.sh.
// Prints the session's token on its first line, then serves until SIGINT or
// SIGTERM. Uploads take files up to MAX_FILE_MB.
//   virelant_bench_files_server HOME PORT THREADS MAX_FILE_MB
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

#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/files/file_service.hpp"
#include "server/http/server.hpp"
#include "server/live/presence_sessions.hpp"
#include "server/live/roster_lock.hpp"

using namespace virelant;
namespace net = boost::asio;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOME PORT THREADS MAX_FILE_MB\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const int threads = std::max(1, std::atoi(argv[3]));
  const std::uint64_t max_file = std::strtoull(argv[4], nullptr, 10) << 20;

  auto state = std::make_shared<AppState>();
  state->file_service = std::make_shared<const files::FileService>(home, files::RootVisibilityPolicy{});
  state->mode_requires_pairing = true;
  state->upload_max_file_bytes = max_file;
  state->roster = std::make_shared<async::PoisonMutex<live::PresenceSessions>>();
  const auto session = create_session(*state);
  live::lock_roster(*state)->controller_session_id = session.token;

  request_security::SecurityConfig security;
  security.allowed_hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  auto router = build_router_for_ingress(state, security, home, upload_body_limit(max_file, 5),
                                         request_security::RequestIngress::MainListener);

  net::io_context io(threads);
  auto server = http::HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), port);
  if (!server) {
    std::fprintf(stderr, "bind failed: %s\n", server.error().c_str());
    return 1;
  }
  // Listening by now: the token line tells the script it may start.
  std::printf("%s\n", session.token.c_str());
  std::fflush(stdout);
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
