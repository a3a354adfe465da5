/*
 * Launches a program through two forks. The caller resolves the name and builds argv beforehand,
 * the middle child opens a new session and forks again, and the grandchild resets its signals and
 * streams and calls execve. Two answers come back to the caller: the middle child's exit status
 * tells whether the second fork worked, and a pipe carries the errno of a failed execve.
 */
#include "platform/system_programs/detached_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "shared/async/blocking_pool.hpp"
#include "shared/base/unique_fd.hpp"

extern char** environ;

namespace virelant::platform::system_programs {
namespace {

std::error_code errno_code(int value) { return {value, std::system_category()}; }

// Searches PATH before any fork, while ordinary library calls are still allowed. A program with a
// slash is returned unchecked, so a bad path surfaces later as an execve error. An empty entry
// means the current directory: PATH "/a::/b" with program "x" tries /a/x, ./x and /b/x.
std::expected<std::string, std::error_code> resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(errno_code(ENOENT));
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void exec_grandchild(const char* file, char* const* argv, int report_fd) {
  // The signal mask and an ignored SIGPIPE would both survive execve.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    // If the starter had a standard stream closed, open may return 0, 1 or 2; that descriptor then
    // is one of the streams and must stay open.
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  ::execve(file, argv, environ);
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::expected<void, std::error_code> start_detached(const std::string& program,
                                                    const std::vector<std::string>& arguments) {
  auto file = resolve(program);
  if (!file) return std::unexpected(file.error());
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec turns a successful execve into end of file for the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);

  const pid_t middle = async::at_program_priority([&] {
    const pid_t forked = ::fork();
    if (forked == 0) {
      // The middle child makes the session and leaves at once, so the program
      // is adopted by init (or the nearest subreaper) and never needs reaping here.
      ::setsid();
      const pid_t program_pid = ::fork();
      if (program_pid == 0) exec_grandchild(file->c_str(), argv.data(), write_end.get());
      ::_exit(program_pid < 0 ? 1 : 0);
    }
    return forked;
  });
  if (middle < 0) return std::unexpected(errno_code(errno));
  // The read below would never reach end of file while the caller still held its own write end.
  write_end.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  // The middle child exits with 1 when its fork fails; its errno is not passed on, so EAGAIN
  // stands for it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(errno_code(EAGAIN));
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(read_end.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  // A whole int is the errno from execve; zero bytes mean the program is running.
  if (got == static_cast<ssize_t>(sizeof exec_error)) return std::unexpected(errno_code(exec_error));
  return {};
}

}  // namespace virelant::platform::system_programs
