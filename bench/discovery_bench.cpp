// One agent discovery pass as the desktop runs it on every status poll while
// it owns no agent: the process walk with signature checks, one lsof run and
// (here none, no agent runs) HTTP requests. Target in README.md.
//
// The bench first brings the machine to 500 processes with sleeping children
// of its own. The executable looked for is this build folder's bundled agent.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "shared/discovery/agent_discovery.hpp"

namespace {

namespace ad = virelant::discovery;
namespace fs = std::filesystem;

constexpr std::size_t kProcesses = 500;

std::size_t process_count() {
  std::size_t count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
  ::closedir(proc);
  return count;
}

// Sleeping children until the machine has kProcesses processes.
class Crowd {
 public:
  Crowd() {
    while (process_count() < kProcesses) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        while (true) ::pause();
      }
      if (pid < 0) break;
      children_.push_back(pid);
    }
  }
  ~Crowd() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

fs::path bundled_agent() {
  if (const char* dir = std::getenv("VIRELANT_BUNDLE_DIR"))
    return fs::path(dir) / "Contents/MacOS/virelant-server";
  return fs::canonical("/proc/self/exe").parent_path().parent_path() /
         "Virelant.app/Contents/MacOS/virelant-server";
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> coroutine) {
  auto future = boost::asio::co_spawn(io, std::move(coroutine), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

void BM_DiscoveryPassNoAgent(benchmark::State& state) {
  // Children are forked before any thread of the discovery exists.
  static Crowd crowd;
  const fs::path agent = bundled_agent();
  boost::asio::io_context io;
  // Warm: the first pass fills every cache there is.
  if (auto first = run(io, ad::discover(agent)); !first || first->has_value()) {
    state.SkipWithError(first ? "an agent is running" : first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto found = run(io, ad::discover(agent));
    benchmark::DoNotOptimize(found);
  }
  state.counters["processes"] = static_cast<double>(process_count());
}
BENCHMARK(BM_DiscoveryPassNoAgent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->Iterations(20)
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

// The two halves of a pass.
void BM_ProcessWalk(benchmark::State& state) {
  static Crowd crowd;
  const fs::path agent = bundled_agent();
  for (auto _ : state) benchmark::DoNotOptimize(ad::processes(agent));
}
BENCHMARK(BM_ProcessWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocketSnapshot(benchmark::State& state) {
  static Crowd crowd;
  boost::asio::io_context io;
  for (auto _ : state) benchmark::DoNotOptimize(run(io, ad::socket_snapshot()));
}
BENCHMARK(BM_SocketSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
