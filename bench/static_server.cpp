// Serves a web folder through the agent's router on 127.0.0.1:PORT with
// THREADS run-time threads, until SIGINT or SIGTERM.
//   virelant_bench_static_server WEB_DIR PORT THREADS
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/serve_loopback.hpp"
#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"

using namespace virelant;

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
  auto router =
      agent::build_router_for_ingress(state, security, web, agent::upload_body_limit(50ull << 20, 5),
                                      request_security::RequestIngress::MainListener);

  return bench::serve_loopback(router, port, threads);
}
