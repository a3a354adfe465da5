/*
 * Starts a program by fork and exec, captures its output as lines and reaps it under deadlines.
 * ChildProcess::start prepares argv, environment and pipes before the fork, learns over a
 * close-on-exec report pipe whether exec worked, then starts a reader thread that polls stdout and
 * stderr into LineStream buffers. Callers waiting for lines sleep on a condition variable the
 * reader notifies. `mu` guards those buffers between the threads, while `pid` and `status` are
 * used by the calling side without a lock. Teardown must end the child, stop the reader and only
 * then close the descriptors it polls.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/support/files.hpp"

extern char** environ;

namespace virelant::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call on the same variable harmless; otherwise it could close a
// number that has since been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A directory can pass the X_OK test as well, so the regular-file test keeps a folder from being
// taken for a program.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// One captured output stream, split into lines.
struct LineStream {
  int fd = -1;
  // Starts true so that a stream that is not piped counts as ended and nobody waits on it.
  bool eof = true;
  std::string partial;
  std::vector<std::string> lines;
  // Index of the next line to hand out. Taken lines stay in `lines`, which is why the snapshots
  // still show them.
  std::size_t taken = 0;

  // Text without its '\n' waits in `partial`: "ab\ncd" adds the line "ab" and keeps "cd", which a
  // later "e\n" completes as "cde".
  void append(const char* data, std::size_t n) {
    partial.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.emplace_back(partial, start, nl - start);
    }
    partial.erase(0, start);
  }
  // Output that ends without a final '\n' still yields its last line.
  void finish() {
    if (!partial.empty()) lines.push_back(std::exchange(partial, {}));
    eof = true;
  }
};

// Written by the forked child when it cannot get to exec.
struct SpawnFailure {
  int stage;  // 0 exec, 1 chdir, 2 stream setup
  int error;
};

// Puts `fd` on `target` in the forked child; only async-signal-safe calls.
bool child_redirect(int fd, int target) {
  // When both numbers are equal, dup2 would change nothing and leave close-on-exec set, so exec
  // would close the stream. The flag is cleared by hand instead; a real dup2 copy never carries
  // it.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

}  // namespace

struct ChildProcess::State {
  // Stays -1 unless a child was started. Callers test for a positive value before signalling,
  // because kill(-1, sig) addresses every process the test may signal.
  pid_t pid = -1;
  std::optional<ExitStatus> status;  // set once reaped
  // Destroyed as a member, after the body of ~State has dealt with the child that uses the folder.
  std::optional<TempDir> home_dir;
  std::filesystem::path home;
  int stdin_fd = -1;
  // The reader polls this end along with the streams; a byte written to `wake_w` tells it to stop.
  int wake_r = -1;
  int wake_w = -1;

  mutable std::mutex mu;
  std::condition_variable cv;
  LineStream out;
  LineStream err;
  std::thread reader;

  ~State() {
    if (pid > 0 && !status) terminate(*this, 2s);
    close_fd(stdin_fd);
    {
      // The reader sets `eof` under this lock, so both flags are read under it too.
      std::unique_lock lock(mu);
      const bool streams_open = !out.eof || !err.eof;
      lock.unlock();
      // A descendant may still hold the pipes; it goes with the group.
      if (streams_open && pid > 0 && ::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
    }
    if (reader.joinable()) {
      // The reader sleeps in poll without a timeout. If a process outside the group still holds a
      // pipe, join would hang without this byte.
      if (wake_w >= 0) (void)!::write(wake_w, "x", 1);
      reader.join();
    }
    close_fd(out.fd);
    close_fd(err.fd);
    close_fd(wake_r);
    close_fd(wake_w);
  }

  // Reaps the child at most once and remembers the result, since its pid may be reused afterwards.
  // WNOHANG makes this a quick check; flags of 0 block until the child ends.
  bool try_reap(int flags) {
    if (status) return true;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      // A child that calls exit(3) becomes exited(3); one ended by SIGKILL becomes killed(9).
      status = WIFSIGNALED(raw) ? ExitStatus::killed(WTERMSIG(raw)) : ExitStatus::exited(WEXITSTATUS(raw));
      return true;
    }
    if (r < 0 && errno == ECHILD) {
      // Someone else reaped it; report it as lost rather than hang.
      status = ExitStatus::exited(-1);
      return true;
    }
    return false;
  }

  bool wait_reaped(Clock::time_point deadline) {
    for (;;) {
      // Tried before the clock is checked, so a timeout of zero still notices a child that has
      // already ended.
      if (try_reap(WNOHANG)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(5ms, deadline - Clock::now()));
    }
  }

  // Gives up silently at the deadline, because a descendant can keep the pipes open long after the
  // child has exited.
  void wait_streams(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, deadline, [&] { return out.eof && err.eof; });
  }

  // The child's group, and the child itself should it have left the group;
  // never twice to the child, which may read a second SIGTERM as "hurry".
  void signal_all(int sig) const {
    if (::getpgid(pid) != pid) ::kill(pid, sig);
    ::kill(-pid, sig);
  }

  // Asks with SIGTERM, waits up to `grace`, then forces with SIGKILL and waits up to 2 s more.
  // Returns nullopt if the child is still not reaped by then.
  static std::optional<ExitStatus> terminate(State& s, std::chrono::milliseconds grace) {
    if (s.status) return s.status;
    s.signal_all(SIGTERM);
    if (s.wait_reaped(Clock::now() + grace)) return s.status;
    s.signal_all(SIGKILL);
    s.wait_reaped(Clock::now() + 2s);
    return s.status;
  }

  // Runs on the reader thread until both streams end or the wake pipe fires. Once started, this
  // thread alone changes `eof`, so it may read the flag without the lock; its writes take the lock
  // for the callers' sake.
  void read_loop() {
    std::array<char, 65536> buf{};
    for (;;) {
      std::array<pollfd, 3> fds{};
      nfds_t n = 0;
      // Slot 0 is the wake pipe and ended streams are left out, so n == 1 below means there is
      // nothing left to read.
      fds[n++] = {wake_r, POLLIN, 0};
      const int out_fd = out.eof ? -1 : out.fd;
      const int err_fd = err.eof ? -1 : err.fd;
      if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
      if (n == 1) break;
      if (::poll(fds.data(), n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      for (nfds_t i = 1; i < n; ++i) {
        // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and
        // the read then returns 0 and finishes the stream.
        if (fds[i].revents == 0) continue;
        LineStream& s = fds[i].fd == out_fd ? out : err;
        const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Taken after the read, so callers are held up only while lines are being stored.
        std::lock_guard lock(mu);
        if (got > 0) {
          s.append(buf.data(), static_cast<std::size_t>(got));
        } else {
          s.finish();
        }
        cv.notify_all();
      }
    }
    std::lock_guard lock(mu);
    // A wake-up or poll error can leave streams unfinished. Ending them here releases callers that
    // would otherwise wait out their full timeout.
    if (!out.eof) out.finish();
    if (!err.eof) err.finish();
    cv.notify_all();
  }

  // A null `match` accepts the next line. The predicate runs with `mu` held, so it must not call
  // members of the same ChildProcess that lock it, such as stdout_lines().
  std::optional<std::string> take_line(LineStream& s, const std::function<bool(std::string_view)>* match,
                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu);
    for (;;) {
      while (s.taken < s.lines.size()) {
        // The index moves on before the test, so a line that does not match is not offered to a
        // later call.
        const std::string& line = s.lines[s.taken++];
        if (match == nullptr || (*match)(line)) return line;
      }
      // Checked after the stored lines are used up, so output that arrived just before the end is
      // still delivered.
      if (s.eof) return std::nullopt;
      if (!cv.wait_until(lock, deadline, [&] { return s.taken < s.lines.size() || s.eof; })) {
        return std::nullopt;
      }
    }
  }
};

std::vector<std::string> netns_exec_prefix(const std::string& netns) {
  return {"ip", "netns", "exec", netns};
}

std::string ExitStatus::to_string() const {
  if (!signaled) return "exit code " + std::to_string(value);
  // Gives "KILL" for 9, hence "killed by signal 9 (SIGKILL)"; a number without a name gives null
  // and the part in brackets is dropped.
  const char* abbrev = ::sigabbrev_np(value);
  return "killed by signal " + std::to_string(value) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
}

void PrintTo(const ExitStatus& status, std::ostream* os) { *os << status.to_string(); }

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  // The sbin folders hold `ip` but are missing from some users' PATH.
  std::string dirs = std::string(env_path ? env_path : "/usr/local/bin:/usr/bin:/bin") + ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry traditionally means the current directory; here it is skipped.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::expected<ChildProcess, std::string> ChildProcess::start(ChildOptions options) {
  // Uses the PATH of the test process; a PATH in `set_env` reaches the child but has no effect on
  // this lookup.
  auto exe = find_program(options.program);
  if (!exe) return std::unexpected("program not found or not executable: " + options.program);

  std::vector<std::string> argv;
  std::string exec_path = *exe;
  if (!options.netns.empty()) {
    auto ip = find_program("ip");
    if (!ip) return std::unexpected("`ip` not found; cannot enter network namespace " + options.netns);
    // Here `ip` is what gets executed, with the resolved program path as an argument: ip netns
    // exec NAME /path/to/program args.
    argv = netns_exec_prefix(options.netns);
    argv.push_back(*exe);
    exec_path = *ip;
  } else {
    argv.push_back(options.program);
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  auto state = std::make_unique<State>();

  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  // The order decides who wins: inherited values, then removals, then the fresh HOME, then
  // `set_env` over all of them.
  for (const auto& name : options.unset_env) env.erase(name);
  if (options.fresh_home && !options.set_env.contains("HOME")) {
    try {
      state->home_dir.emplace("virelant-home");
    } catch (const std::exception& e) {
      return std::unexpected(std::string("cannot create HOME: ") + e.what());
    }
    state->home = state->home_dir->path();
    env["HOME"] = state->home.string();
  }
  for (const auto& [name, value] : options.set_env) env[name] = value;

  // Every string is built before the fork, since the child may not allocate. `env_strings` and
  // `argv` must not change once the pointers below are taken, as growing them could move the text.
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> c_env;
  for (auto& s : env_strings) c_env.push_back(s.data());
  c_env.push_back(nullptr);
  std::vector<char*> c_argv;
  for (auto& s : argv) c_argv.push_back(s.data());
  c_argv.push_back(nullptr);
  const std::string cwd = options.working_dir ? options.working_dir->string() : std::string();

  // Child ends of the pipes, and the descriptors the parent keeps, all
  // close-on-exec so that other children never hold them open.
  std::array<int, 3> child_fd{-1, -1, -1};
  std::array<int, 3> parent_fd{-1, -1, -1};
  const std::array<StreamMode, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  int report[2] = {-1, -1};
  auto close_all = [&] {
    for (int& fd : child_fd) close_fd(fd);
    for (int& fd : parent_fd) close_fd(fd);
    close_fd(report[0]);
    close_fd(report[1]);
  };
  // An inherited stream keeps -1 in both arrays, and the child then leaves that descriptor as it
  // is.
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StreamMode::pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        close_all();
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
      }
      // The child reads stdin from p[0] but writes its output to p[1]; the parent keeps the
      // opposite end.
      child_fd[i] = i == 0 ? p[0] : p[1];
      parent_fd[i] = i == 0 ? p[1] : p[0];
    } else if (modes[i] == StreamMode::null) {
      child_fd[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (child_fd[i] < 0) {
        close_all();
        return std::unexpected(std::string("/dev/null: ") + std::strerror(errno));
      }
    }
  }
  int wake[2] = {-1, -1};
  // A successful exec closes the child's write end of `report`, so the parent reads end of file; a
  // failed one sends a SpawnFailure first.
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    close_all();
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  state->wake_r = wake[0];
  state->wake_w = wake[1];

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    auto fail = [&](int stage) {
      // Stores errno before the write below can change it.
      SpawnFailure f{stage, errno};
      (void)!::write(report[1], &f, sizeof f);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // Dies with the test (strictly: with the thread that started it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. A changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Blocked and ignored signals survive exec, so without these resets the program would inherit
    // the test's settings and might, for instance, not react to SIGTERM.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    for (int i = 0; i < 3; ++i) {
      if (child_fd[i] >= 0 && !child_redirect(child_fd[i], i)) fail(2);
    }
    // Marks the descriptors instead of closing them, because `report` must stay usable until exec.
    // The loop is a fallback for when close_range fails.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(1);
    ::execve(exec_path.c_str(), c_argv.data(), c_env.data());
    // execve returns only on failure.
    fail(0);
  }

  // The parent must drop its copies of the child's ends: while it holds the write ends, neither
  // the reader nor the read from `report` below would see end of file.
  for (int& fd : child_fd) close_fd(fd);
  close_fd(report[1]);
  SpawnFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  state->pid = pid;
  if (got > 0) {
    // The child has reported a failure and is exiting, so this blocking wait is short. Setting pid
    // to -1 then keeps ~State from signalling it.
    state->try_reap(0);
    state->pid = -1;
    for (int& fd : parent_fd) close_fd(fd);
    static constexpr std::array<const char*, 3> stages{"exec", "chdir", "stream setup"};
    return std::unexpected(std::string("cannot start ") + options.program + ": " +
                           stages.at(static_cast<std::size_t>(failure.stage)) + ": " +
                           std::strerror(failure.error));
  }

  state->stdin_fd = std::exchange(parent_fd[0], -1);
  // Lets write_stdin limit its wait when the pipe is full. The child's read end has its own flags
  // and stays blocking.
  if (state->stdin_fd >= 0) ::fcntl(state->stdin_fd, F_SETFL, O_NONBLOCK);
  state->out.fd = std::exchange(parent_fd[1], -1);
  state->out.eof = state->out.fd < 0;
  state->err.fd = std::exchange(parent_fd[2], -1);
  state->err.eof = state->err.fd < 0;
  // State lives on the heap, so this pointer stays valid when the ChildProcess is moved, and
  // ~State joins the thread before the memory goes.
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->read_loop(); });
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const { return state_->pid; }

const std::filesystem::path& ChildProcess::home() const { return state_->home; }

// Allows 5 s for the whole text, not for each write. On false, part of it may already have reached
// the pipe.
bool ChildProcess::write_stdin(std::string_view bytes) {
  int fd = state_->stdin_fd;
  if (fd < 0) return false;
  // A reader that went away must not kill the test with SIGPIPE: block it on
  // this thread and swallow the one our write raised.
  sigset_t pipe_set;
  sigset_t old_mask;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  ::sigpending(&pending);
  // A SIGPIPE pending from before this call is not ours and must not be swallowed below.
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  const auto deadline = Clock::now() + 5s;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full: wait for room for what is left of the 5 s, then try again. A timeout falls
    // through to failure.
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0) continue;
    }
    ok = false;
    break;
  }

  // Must run before the old mask is restored, or the pending SIGPIPE would be delivered. The zero
  // timeout returns at once if the failure raised no signal.
  if (!ok && !was_pending) {
    const timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

void ChildProcess::close_stdin() { close_fd(state_->stdin_fd); }

bool ChildProcess::send_signal(int signal) {
  // An exited child that has not been reaped still accepts signals, so it is reaped first to
  // report false.
  if (state_->pid <= 0 || state_->try_reap(WNOHANG)) return false;
  return ::kill(state_->pid, signal) == 0;
}

std::optional<ExitStatus> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (state_->pid <= 0) return state_->status;
  const auto deadline = Clock::now() + timeout;
  if (!state_->wait_reaped(deadline)) return std::nullopt;
  // With a 10 s timeout, a child that exits after 1 s leaves the streams 2 s, while one that exits
  // after 9.5 s leaves them 0.5 s.
  state_->wait_streams(std::min(deadline, Clock::now() + 2s));
  return state_->status;
}

// This also reaps a child that has ended, so its status is kept for a later wait_exit.
bool ChildProcess::running() { return state_->pid > 0 && !state_->try_reap(WNOHANG); }

std::optional<ExitStatus> ChildProcess::kill(std::chrono::milliseconds grace) {
  if (state_->pid <= 0) return state_->status;
  auto status = State::terminate(*state_, grace);
  if (status) state_->wait_streams(Clock::now() + 2s);
  return status;
}

std::optional<std::string> ChildProcess::next_stdout_line(std::chrono::milliseconds timeout) {
  return state_->take_line(state_->out, nullptr, timeout);
}

std::optional<std::string> ChildProcess::next_stderr_line(std::chrono::milliseconds timeout) {
  return state_->take_line(state_->err, nullptr, timeout);
}

std::optional<std::string> ChildProcess::wait_for_stdout_line(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout) {
  return state_->take_line(state_->out, &match, timeout);
}

std::optional<std::string> ChildProcess::wait_for_stdout_line(std::string_view substring,
                                                              std::chrono::milliseconds timeout) {
  return wait_for_stdout_line([&](std::string_view line) { return line.find(substring) != line.npos; },
                              timeout);
}

std::optional<std::string> ChildProcess::wait_for_stderr_line(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout) {
  return state_->take_line(state_->err, &match, timeout);
}

std::optional<std::string> ChildProcess::wait_for_stderr_line(std::string_view substring,
                                                              std::chrono::milliseconds timeout) {
  return wait_for_stderr_line([&](std::string_view line) { return line.find(substring) != line.npos; },
                              timeout);
}

// Returns a copy made under the lock, as the reader may grow the vector at any moment.
std::vector<std::string> ChildProcess::stdout_lines() const {
  std::lock_guard lock(state_->mu);
  return state_->out.lines;
}

std::vector<std::string> ChildProcess::stderr_lines() const {
  std::lock_guard lock(state_->mu);
  return state_->err.lines;
}

bool ChildProcess::stdout_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->out.eof;
}

bool ChildProcess::stderr_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->err.eof;
}

std::expected<CommandResult, std::string> run_command(std::vector<std::string> argv,
                                                      std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::unexpected("empty command");
  ChildOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.fresh_home = false;
  options.stdin_mode = StreamMode::null;
  auto child = ChildProcess::start(std::move(options));
  if (!child) return std::unexpected(child.error());
  CommandResult result;
  result.status = child->wait_exit(timeout);
  // The status stays empty even though the kill may obtain one, so a timeout remains
  // distinguishable and ok() is false. The output gathered so far is still returned.
  if (!result.status) child->kill(200ms);
  // Each line gets a '\n', so output of "a" without a newline comes back as "a\n".
  for (const auto& line : child->stdout_lines()) result.out += line + "\n";
  for (const auto& line : child->stderr_lines()) result.err += line + "\n";
  return result;
}

}  // namespace virelant::testkit
