// virelant-discovery-probe: runs one discovery operation with this build's
// bundle key and prints its result as one JSON line, for tests that need it
// done as another user or inside a network namespace.
//
//   processes EXE | discover EXE | discover-at EXE URL PID | require-vacant EXE
//   generation PID | lock FOLDER (holds the lock until standard input ends)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/discovery/agent_discovery.hpp"

namespace ad = virelant::discovery;
using nlohmann::ordered_json;

namespace {

template <class T>
T run(boost::asio::awaitable<T> coroutine) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(coroutine), boost::asio::use_future);
  io.run();
  return future.get();
}

ordered_json error(const std::string& text) { return ordered_json{{"error", text}}; }

ordered_json agent_json(const ad::Agent& agent) {
  return ordered_json{{"url", agent.url},
                      {"pid", agent.identity.pid},
                      {"start_sec", agent.identity.start_sec},
                      {"start_usec", agent.identity.start_usec}};
}

int usage() {
  std::cerr
      << "usage: virelant-discovery-probe processes|discover|require-vacant EXE | discover-at EXE URL PID |"
         " generation PID | lock FOLDER\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string arg = argv[2];
  ordered_json out;
  if (command == "processes") {
    const auto list = ad::processes(arg);
    out = list ? ordered_json::parse(ad::processes_json(*list)) : error(list.error());
  } else if (command == "discover") {
    const auto found = run(ad::discover(arg));
    out = !found ? error(found.error()) : found->has_value() ? agent_json(**found) : ordered_json(nullptr);
  } else if (command == "discover-at" && argc == 5) {
    const auto generation = ad::process_generation(std::stoll(argv[4]));
    if (!generation) {
      out = ordered_json{{"failure", "ProcessGenerationUnavailable"}};
    } else {
      const auto found = run(ad::discover_at(arg, argv[3], *generation));
      out = found ? agent_json(*found) : ordered_json{{"failure", ad::display_name(found.error())}};
    }
  } else if (command == "require-vacant") {
    const auto vacant = run(ad::require_vacant(arg));
    out = vacant ? ordered_json(nullptr) : error(vacant.error());
  } else if (command == "generation") {
    const auto generation = ad::process_generation(std::stoll(arg));
    out = generation
              ? ordered_json{{"start_sec", generation->start_sec}, {"start_usec", generation->start_usec}}
              : ordered_json(nullptr);
  } else if (command == "lock") {
    auto lock = ad::launch_lock(arg);
    std::cout << (lock ? ordered_json(nullptr) : error(lock.error())).dump() << std::endl;
    if (lock) {
      // Held until the test closes our standard input.
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
    }
    return 0;
  } else {
    return usage();
  }
  std::cout << out.dump() << std::endl;
  return 0;
}
