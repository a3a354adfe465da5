// The agent's router with a Files home folder and one session that is the
// active Controller, on 127.0.0.1:PORT, for bench/files_transfer_compare.sh.
// Prints the session's token on its first line, then serves until SIGINT or
// SIGTERM. Uploads take files up to MAX_FILE_MB.
//   virelant_bench_files_server HOME PORT THREADS MAX_FILE_MB
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/serve_loopback.hpp"
#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/files/file_service.hpp"
#include "server/session/presence_sessions.hpp"
#include "server/session/roster_lock.hpp"

using namespace virelant;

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
  state->roster = std::make_shared<async::PoisonMutex<session::PresenceSessions>>();
  const auto session = create_session(*state);
  session::lock_roster(*state)->controller_session_id = session.token;

  request_security::SecurityConfig security;
  security.allowed_hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  auto router = agent::build_router_for_ingress(state, security, home, agent::upload_body_limit(max_file, 5),
                                                request_security::RequestIngress::MainListener);

  // The token line tells the script that the port is listening.
  return bench::serve_loopback(router, port, threads, [&session] {
    std::printf("%s\n", session.token.c_str());
    std::fflush(stdout);
  });
}
