// One request through the agent's whole middleware stack (extensions,
// request security, rate limit, cache headers, body limit, routing) without
// a socket.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace virelant;

// Builds the router over a web root in the temp directory and deletes that directory when
// destroyed. The path depends only on the process id, so two fixtures alive at once in one process
// would share it, and the first to go would remove the other's files.
struct Fixture {
  Fixture() {
    web = fs::temp_directory_path() / ("virelant-bench-web-" + std::to_string(::getpid()));
    fs::create_directories(web / "assets");
    std::ofstream(web / "index.html") << "<html></html>";
    std::ofstream(web / "assets" / "app.js") << std::string(2048, 'x');
    state = std::make_shared<AppState>();
    state->cached_page = std::string(4096, 'p');
    request_security::SecurityConfig security;
    // Has to contain the Host value that run() puts in its requests, so change the two together.
    security.allowed_hosts = {"localhost:19826", "127.0.0.1:19826"};
    security.allowed_origins = {"http://localhost:19826", "http://127.0.0.1:19826"};
    router = agent::build_router_for_ingress(state, security, web, agent::upload_body_limit(50ull << 20, 5),
                                             request_security::RequestIngress::MainListener);
  }
  ~Fixture() { fs::remove_all(web); }

  fs::path web;
  std::shared_ptr<AppState> state;
  std::shared_ptr<const http::Router> router;
};

// Takes references and hands the status back through one, since a detached spawn drops any result.
// The caller keeps all three objects alive until the coroutine ends.
boost::asio::awaitable<void> route(const http::Router& router, http::Request& request, int& status) {
  status = (co_await router.handle(request)).status;
}

void run(benchmark::State& st, http::Method method, const char* target) {
  Fixture f;
  boost::asio::io_context io;
  int status = 0;
  for (auto _ : st) {
    // Built anew each time because the router gets it as a mutable reference; its construction is
    // therefore part of the measured time.
    auto request = http::Request::make(
        method, target, {{"Host", "localhost:19826"}, {"User-Agent", "bench"}, {"Accept", "*/*"}});
    boost::asio::co_spawn(io, route(*f.router, request, status), boost::asio::detached);
    io.run();
    // A finished run() leaves the context stopped. Without the restart, the next run() would
    // return at once and the request would never be handled.
    io.restart();
    benchmark::DoNotOptimize(status);
  }
  // Checks the last status only, and lets 4xx through for the wrong-method and unknown-path cases.
  if (status >= 500) st.SkipWithError("unexpected status");
}

void BM_ViewerPage(benchmark::State& st) { run(st, http::Method::Get, "/viewer"); }
void BM_MethodNotAllowed(benchmark::State& st) { run(st, http::Method::Post, "/viewer"); }
void BM_StaticFile(benchmark::State& st) { run(st, http::Method::Get, "/assets/app.js"); }
void BM_StaticMissing(benchmark::State& st) { run(st, http::Method::Get, "/api/unknown"); }

BENCHMARK(BM_ViewerPage);
BENCHMARK(BM_MethodNotAllowed);
BENCHMARK(BM_StaticFile);
BENCHMARK(BM_StaticMissing);

}  // namespace

BENCHMARK_MAIN();
