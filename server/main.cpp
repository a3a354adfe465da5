// virelant-server: builds the multi-threaded run time and blocks on the
// start-up body until it finishes.
#include <malloc.h>
#include <sys/prctl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "server/agent/startup.hpp"
#include "server/http/connection_limit.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/held_signals.hpp"
#include "shared/base/log_text.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/log/log.hpp"

namespace {

// `prefix` and an exception's text as one line of standard error.
void print_failure(const char* prefix, const char* what) {
  std::fprintf(stderr, "%s%s\n", prefix, virelant::base::printable_line(what).c_str());
}

// The signals the agent answers are held from the first code of the program
// that runs: before the static initialisers (tens of milliseconds in a
// sanitizer build) and before any thread exists, so every thread inherits
// the block and a signal that comes before its handler waits for it instead
// of ending the agent. The desktop and the broker block them before the
// exec as well, which covers the dynamic loader's time before this.
void hold_answered_signals(int, char**, char**) {
  virelant::base::held_signals::hold(virelant::base::held_signals::kAgentSignals);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const hold_at_start)(int, char**,
                                                                          char**) = hold_answered_signals;

}  // namespace

int main() {
  // A closed standard output must never kill the agent.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection costs a descriptor; the HTTP caps are set from this.
  virelant::http::raise_descriptor_limit();
  // JPEGs of MiB size are made and freed on many pool threads; with glibc's
  // default every such thread grows an arena of its own that keeps the
  // freed memory. Two arenas cut the peak under full-screen motion by a
  // third at no measurable CPU cost (a fixed mmap threshold cut more but
  // cost CPU in page faults).
  mallopt(M_ARENA_MAX, 2);
  // The desktop and the broker start the agent from the descriptor of the
  // file they checked, which leaves the descriptor's number as the process
  // name (what ps and pgrep show): take the file's own name back.
  std::error_code no_name;
  const auto own = std::filesystem::read_symlink("/proc/self/exe", no_name);
  if (!no_name) ::prctl(PR_SET_NAME, own.filename().string().substr(0, 15).c_str());

  int status = 1;
  try {
    auto io_owner = std::make_unique<boost::asio::io_context>();
    auto& io = *io_owner;
    // The agent's task may wait on threads outside the run time (native
    // audio, input clean-up); the run time must not count that as having
    // run out of work and return before the task has ended.
    auto work = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, virelant::agent::startup::run_agent(),
                          [&](std::exception_ptr error, int result) {
                            if (error) {
                              try {
                                std::rethrow_exception(error);
                              } catch (const std::exception& e) {
                                print_failure("", e.what());
                              }
                              status = 1;
                            } else {
                              status = result;
                            }
                            work.reset();
                            io.stop();
                          });
    // Two threads whatever the machine: encoding and file work run on the
    // blocking pool, and the run time's handlers are short hand-offs. Every
    // idle thread more is woken by almost every hand-off (two context
    // switches each); the second thread keeps the run time going while one
    // handler waits on a native call.
    constexpr unsigned kRunTimeThreads = 2;
    const unsigned workers = kRunTimeThreads - 1;
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    // Serving threads must not wait on the disk; debug builds check it.
    const auto serve = [&io] {
      const virelant::base::ServingThread serving;
      io.run();
    };
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(serve);
    serve();
    io.stop();
    threads.clear();
    // Native calls still running on the blocking pool hand their results
    // back to this run time; it may only be destroyed once they have. A call
    // that hangs keeps it alive until the process ends.
    if (!virelant::async::default_blocking_pool().wait_idle(std::chrono::seconds(5)))
      (void)io_owner.release();
  } catch (const std::system_error& e) {
    print_failure("Failed building the Runtime: ", e.what());
    return 1;
  }
  // The counts of repeats still untold, and the lines still queued.
  virelant::logging::flush();
  std::fflush(stdout);
  return status;
}
