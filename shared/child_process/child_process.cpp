/*
 * Starts a program with posix_spawn and hands back a handle that signals, polls and reaps it.
 * spawn_agent makes the pipes, describes the child's descriptors, directory and signals, spawns,
 * then moves the parent's pipe ends into the result; the child's ends close as it returns. From
 * there the handle finds the exit by polling waitpid without blocking, and the waiting coroutines
 * sleep between polls. The first successful reap is remembered, and later calls answer from it
 * instead of touching the pid again.
 */
#include "shared/child_process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "shared/async/blocking_pool.hpp"
#include "shared/base/held_signals.hpp"
#include "shared/base/trusted_program.hpp"

extern char** environ;

namespace virelant::child_process {
namespace {

using std::chrono::milliseconds;

// The longest sleep between two polls, so an exit may be noticed about this much late.
constexpr milliseconds kPollPause{20};

// Suspends the coroutine, not its thread, so other work on the executor goes on.
boost::asio::awaitable<void> timer_sleep(milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string system_text(int error) { return std::system_category().message(error); }

// Exit code 3 gives {3, 0}; death by SIGKILL gives {none, 9}.
ChildExit exit_of(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  return {std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// The mutex guards stdin_ and exit_; pid_ and kill_on_drop_ keep their values from construction,
// so pid() reads without it. No lock is held across a co_await, because the coroutines go through
// try_wait().
class ProcessAgentChild final : public AgentChild {
 public:
  ProcessAgentChild(pid_t pid, base::UniqueFd stdin_fd, bool kill_on_drop)
      : pid_(pid), stdin_(std::move(stdin_fd)), kill_on_drop_(kill_on_drop) {}

  ~ProcessAgentChild() override {
    std::lock_guard lock(mutex_);
    // After a reap the pid must not be signalled. Without kill_on_drop the child is left both
    // running and unreaped, though its input pipe still closes with the members.
    if (exit_ || !kill_on_drop_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so that no zombie remains; a signal that interrupts
    // the wait only restarts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::expected<std::optional<ChildExit>, std::string> try_wait() override {
    std::lock_guard lock(mutex_);
    return poll_locked();
  }

  bool close_stdin() override {
    std::lock_guard lock(mutex_);
    if (!stdin_.valid()) return false;
    // The child sees end of file once this end closes, as the parent keeps no other copy.
    stdin_.reset();
    return true;
  }

  bool terminate() override {
    std::lock_guard lock(mutex_);
    // A reaped pid may already belong to someone else.
    if (exit_) return false;
    // An ended but unreaped child keeps its pid reserved, and the lock keeps try_wait() from
    // reaping it between the check and the signal.
    return ::kill(pid_, SIGTERM) == 0;
  }

  std::expected<void, std::string> kill() override {
    std::lock_guard lock(mutex_);
    if (exit_) return {};
    // A process that is already gone counts as success, as a reaped one does above.
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(system_text(errno));
    return {};
  }

  boost::asio::awaitable<std::expected<std::optional<ChildExit>, std::string>> wait_for(
      milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto polled = try_wait();
      // Polling comes before the deadline check, so a limit of zero still looks once.
      if (!polled || *polled) co_return polled;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return polled;
      // The cast drops fractions, and the extra millisecond makes up for it: with 7.4 ms left the
      // sleep is 8 ms, so the next poll falls after the deadline instead of spinning just before
      // it.
      co_await timer_sleep(
          std::min(kPollPause, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
    }
  }

  boost::asio::awaitable<std::expected<ChildExit, std::string>> wait() override {
    while (true) {
      auto polled = try_wait();
      if (!polled) co_return std::unexpected(polled.error());
      if (*polled) co_return **polled;
      co_await timer_sleep(kPollPause);
    }
  }

 private:
  // The caller holds mutex_, which is not recursive. Zero from waitpid means still running; an
  // error is returned without being stored, so a later call asks again.
  std::expected<std::optional<ChildExit>, std::string> poll_locked() {
    if (exit_) return exit_;
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(system_text(errno));
    if (got == 0) return std::optional<ChildExit>();
    exit_ = exit_of(status);
    return exit_;
  }

  std::mutex mutex_;
  pid_t pid_;
  base::UniqueFd stdin_;
  bool kill_on_drop_;
  std::optional<ChildExit> exit_;
};

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// pread leaves the descriptor's file offset where it was. A file shorter than two bytes is no
// script.
bool is_script(int fd) {
  char magic[2] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

// Close-on-exec is set as the pipe is made, so a spawn on another thread cannot inherit an end. A
// leaked write end would keep the reader from seeing end of file.
std::expected<Pipe, std::string> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

}  // namespace

std::vector<int> agent_signals() {
  return {base::held_signals::kAgentSignals.begin(), base::held_signals::kAgentSignals.end()};
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  // environ may be null, for instance after clearenv(); the result is then empty.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::expected<SpawnedAgent, std::string> spawn_agent(const AgentSpawn& spawn) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  std::expected<Pipe, std::string> err;
  base::UniqueFd null_fd;
  if (spawn.stderr_to_null) {
    null_fd = base::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_fd.valid()) return std::unexpected(system_text(errno));
  } else {
    err = make_pipe();
    if (!err) return std::unexpected(err.error());
  }

  posix_spawn_file_actions_t actions;
  // The posix_spawn family returns its error number instead of setting errno.
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(system_text(e));
  posix_spawnattr_t attributes;
  if (const int e = posix_spawnattr_init(&attributes); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(system_text(e));
  }
  // The duplicates lose close-on-exec while the original pipe ends keep it, so the child does not
  // hold the write end of its own input.
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, spawn.stderr_to_null ? null_fd.get() : err->write.get(),
                                   STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, spawn.working_dir.c_str());
  // The desktop ignores SIGPIPE and its threads block SIGTERM.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigset_t mask;
  sigemptyset(&mask);
  for (const int s : spawn.blocked_signals) sigaddset(&mask, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  // Without these flags the two signal sets would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program = spawn.program.string();
  // The descriptor's file runs, never the name again. An ELF program is
  // loaded before the descriptor closes on exec; a script's interpreter
  // opens it by name afterwards, so a script keeps it.
  const std::string file = spawn.program_fd >= 0 ? base::descriptor_path(spawn.program_fd) : program;
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the child, while the
  // parent's copy keeps it.
  if (spawn.program_fd >= 0 && is_script(spawn.program_fd))
    posix_spawn_file_actions_adddup2(&actions, spawn.program_fd, spawn.program_fd);
  // argv[0] stays the program's name even when a descriptor path is what runs.
  std::array<char*, 2> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(spawn.environment.size() + 1);
  // These pointers borrow the strings in spawn.environment, which outlive the call.
  for (const auto& e : spawn.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = async::at_program_priority(
      [&] { return posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), envp.data()); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(system_text(spawned));
  SpawnedAgent agent;
  agent.child = std::make_unique<ProcessAgentChild>(pid, std::move(in->write), spawn.kill_on_drop);
  agent.stdout_fd = std::move(out->read);
  if (!spawn.stderr_to_null) agent.stderr_fd = std::move(err->read);
  return agent;
}

}  // namespace virelant::child_process
