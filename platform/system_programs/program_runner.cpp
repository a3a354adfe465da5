/*
 * Spawns a child with its output on pipes, drains them with poll until they close or the deadline
 * passes, then collects the exit status. One deadline covers both reading and waiting, since a
 * child may close its output well before it ends. When time runs out or reading fails, the child
 * is killed and reaped before the error is returned, so no zombie is left on those paths.
 */
#include "platform/system_programs/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "shared/async/blocking_pool.hpp"
#include "shared/base/env.hpp"
#include "shared/base/unique_fd.hpp"

extern char** environ;

namespace virelant::platform::system_programs {
namespace {

using Fd = base::UniqueFd;

// Owns the file actions so that each early return releases them. Destroy may run only after a
// successful init, which ok records; copying is off because two owners would destroy the same
// object twice.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ok;
  SpawnActions() : ok(posix_spawn_file_actions_init(&actions) == 0) {}
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  bool ok;
  SpawnAttributes() : ok(posix_spawnattr_init(&attributes) == 0) {}
  ~SpawnAttributes() {
    if (ok) posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Waits for the child, retrying on interruption. False when waiting failed.
bool reap(pid_t pid, int& status) {
  while (true) {
    if (::waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

enum class Reaped { Yes, NotYet, Failed };

// A child may close its standard output and keep running: wait for its end
// only until the deadline.
Reaped reap_before(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  // The pause grows 1, 2, 4, 8, 16, 32 and then stays at 50 ms, cut short when the deadline is
  // nearer. A quick child is noticed soon, and a slow one costs few wakeups.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return Reaped::Yes;
    if (got < 0 && errno != EINTR) return Reaped::Failed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Reaped::NotYet;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string_view run_error_text(RunError error) {
  switch (error) {
    case RunError::CannotStart:
      return "the program could not be started";
    case RunError::TimedOut:
      return "the program did not finish in time";
    case RunError::Failed:
      return "the program's output could not be read";
  }
  return "unknown error";
}

std::expected<ProgramOutput, RunError> run_program(const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   const RunOptions& options) {
  std::array<int, 2> pipe_fds{};
  // Close-on-exec also keeps these descriptors out of programs that other threads start meanwhile;
  // a stray write end there would hold back end of file. The dup2 copies on 1 and 2 do not carry
  // the flag, so the child keeps them.
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return std::unexpected(RunError::Failed);
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  Fd error_read_end;
  Fd error_write_end;
  if (options.stderr_apart) {
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return std::unexpected(RunError::Failed);
    error_read_end.reset(pipe_fds[0]);
    error_write_end.reset(pipe_fds[1]);
  }

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok || !attributes.ok) return std::unexpected(RunError::Failed);
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, write_end.get(), STDOUT_FILENO);
  // stderr_apart wins when capture_stderr is set too.
  if (options.stderr_apart) {
    posix_spawn_file_actions_adddup2(&actions.actions, error_write_end.get(), STDERR_FILENO);
  } else if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions.actions, write_end.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The agent ignores SIGPIPE and blocks some signals; the child starts clean.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_mask);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // helper_envp holds bare pointers into these strings, so the vector must live until the spawn is
  // done.
  const std::vector<std::string> helper =
      options.inherit_environment ? std::vector<std::string>{} : base::helper_environment();
  std::vector<char*> helper_envp;
  for (const auto& entry : helper) helper_envp.push_back(const_cast<char*>(entry.c_str()));
  helper_envp.push_back(nullptr);
  char** const envp = options.inherit_environment ? environ : helper_envp.data();

  pid_t pid = -1;
  // Scheduling settings are inherited by the child, so the spawn itself has to happen at the
  // program's priority and not at that of a lowered pool thread.
  if (const int error = async::at_program_priority([&] {
        return posix_spawnp(&pid, program.c_str(), &actions.actions, &attributes.attributes, argv.data(),
                            envp);
      });
      error != 0) {
    // posix_spawnp returns its error number and need not set errno; the caller reads it from
    // there, for example ENOENT for a missing program.
    errno = error;
    return std::unexpected(RunError::CannotStart);
  }
  // While the parent kept a write end open, the reads below would never see end of file.
  write_end.reset();
  error_write_end.reset();

  ProgramOutput output;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool timed_out = false;
  bool read_failed = false;
  std::array<char, 4096> buffer{};
  // Both streams are read as they come, so that neither fills its pipe.
  struct Stream {
    Fd* fd;
    std::string* bytes;
  };
  // The order matters: streams[i] belongs to poll_fds[i] in the loop below.
  std::array<Stream, 2> streams{Stream{&read_end, &output.stdout_bytes},
                                Stream{&error_read_end, &output.stderr_bytes}};
  while (read_end.get() >= 0 || error_read_end.get() >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The division truncates, so less than one whole millisecond left already counts as timed out.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll skips a negative descriptor and sets its revents to 0, so a closed or unused stream
    // takes no part.
    std::array<pollfd, 2> poll_fds{pollfd{read_end.get(), POLLIN, 0},
                                   pollfd{error_read_end.get(), POLLIN, 0}};
    // poll takes an int, so a long limit is waited for in slices of at most 60 s; after an empty
    // slice the loop works out the remaining time again.
    const int ready =
        ::poll(poll_fds.data(), poll_fds.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    for (std::size_t i = 0; i < streams.size() && !read_failed; ++i) {
      // Whatever the event, a read follows. On a hang-up it returns the leftover bytes first and
      // then 0, which closes the stream and lets the loop end.
      if (poll_fds[i].fd < 0 || poll_fds[i].revents == 0) continue;
      const ssize_t got = ::read(streams[i].fd->get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno != EINTR && errno != EAGAIN) read_failed = true;
        continue;
      }
      if (got == 0) {
        streams[i].fd->reset();
        continue;
      }
      std::string& bytes = *streams[i].bytes;
      // With a cap of 1000 and 900 bytes held, room is 100 and the rest of the chunk is dropped.
      // Reading goes on past the cap so that the child does not block on a full pipe.
      const std::size_t room = options.max_output_bytes - std::min(options.max_output_bytes, bytes.size());
      bytes.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    }
    if (read_failed) break;
  }
  read_end.reset();
  error_read_end.reset();

  int status = 0;
  if (!timed_out && !read_failed) {
    switch (reap_before(pid, status, deadline)) {
      case Reaped::Yes:
        break;
      case Reaped::NotYet:
        timed_out = true;
        break;
      case Reaped::Failed:
        return std::unexpected(RunError::Failed);
    }
  }
  if (timed_out || read_failed) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait has no deadline.
    if (!reap(pid, status)) return std::unexpected(RunError::Failed);
    return std::unexpected(timed_out ? RunError::TimedOut : RunError::Failed);
  }

  // Only the matching field is set; the other keeps its default, so exit_status stays -1 after a
  // signal.
  if (WIFEXITED(status)) {
    output.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace virelant::platform::system_programs
