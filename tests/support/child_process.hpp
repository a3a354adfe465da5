// A child program under test: chosen environment, a private HOME, pipes on
// its standard streams read line by line on a background thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace virelant::testkit {

using namespace std::chrono_literals;

// What a child's standard stream is connected to.
enum class StreamMode {
  pipe,     // held by the test (stdin) or read into lines (stdout, stderr)
  null,     // /dev/null
  inherit,  // the test process's own stream
};

struct ChildOptions {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  // Start from an empty environment instead of the test's own.
  bool clear_env = false;
  std::vector<std::string> unset_env;
  std::map<std::string, std::string> set_env;  // applied after unset_env
  // Give the child a new empty HOME (removed afterwards unless
  // VIRELANT_TEST_KEEP is set). An explicit HOME in set_env wins.
  bool fresh_home = true;
  StreamMode stdin_mode = StreamMode::pipe;
  StreamMode stdout_mode = StreamMode::pipe;
  StreamMode stderr_mode = StreamMode::pipe;
  std::optional<std::filesystem::path> working_dir;
  // Run inside this network namespace (through `ip netns exec`).
  std::string netns;
};

// `ip netns exec NAME`: the argv prefix that runs a program in a namespace.
std::vector<std::string> netns_exec_prefix(const std::string& netns);

struct ExitStatus {
  bool signaled = false;  // killed by a signal rather than exited
  int value = 0;          // exit code, or the signal number when signaled

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killed(int signal) { return {true, signal}; }
  bool operator==(const ExitStatus&) const = default;
  std::string to_string() const;
};
void PrintTo(const ExitStatus& status, std::ostream* os);

class ChildProcess {
 public:
  // The child gets its own process group and is killed should the thread
  // that started it end first (a crashed test leaves nothing running), so
  // start it from the test's own thread, not a short-lived helper thread.
  static std::expected<ChildProcess, std::string> start(ChildOptions options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child still running is sent SIGTERM, then SIGKILL after a short grace.
  ~ChildProcess();

  pid_t pid() const;
  // The HOME given to the child (empty without fresh_home).
  const std::filesystem::path& home() const;

  // False once stdin is closed or the child stopped reading it.
  bool write_stdin(std::string_view bytes);
  void close_stdin();

  // Signals the child process only (not its descendants); false once reaped.
  bool send_signal(int signal);

  // nullopt when the child is still running at the deadline. Once it has
  // exited, the remaining time (at most 2 s) is also given to the readers so
  // the line snapshots are complete unless a descendant holds the pipes.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM to the child's process group, SIGKILL after `grace`; returns how
  // it ended (nullopt only if even SIGKILL did not reap it in time).
  std::optional<ExitStatus> kill(std::chrono::milliseconds grace = 2s);

  // The next line not yet taken (without its '\n'); nullopt at the deadline
  // or when the stream has ended and every line has been taken.
  std::optional<std::string> next_stdout_line(std::chrono::milliseconds timeout);
  std::optional<std::string> next_stderr_line(std::chrono::milliseconds timeout);
  // Takes lines until one matches; lines skipped are still in the snapshots.
  std::optional<std::string> wait_for_stdout_line(const std::function<bool(std::string_view)>& match,
                                                  std::chrono::milliseconds timeout);
  std::optional<std::string> wait_for_stdout_line(std::string_view substring,
                                                  std::chrono::milliseconds timeout);
  std::optional<std::string> wait_for_stderr_line(const std::function<bool(std::string_view)>& match,
                                                  std::chrono::milliseconds timeout);
  std::optional<std::string> wait_for_stderr_line(std::string_view substring,
                                                  std::chrono::milliseconds timeout);

  // Every line read so far, taken or not, in order.
  std::vector<std::string> stdout_lines() const;
  std::vector<std::string> stderr_lines() const;
  // True once the stream reached end of file (or was never a pipe).
  bool stdout_closed() const;
  bool stderr_closed() const;

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Runs a program to completion (no fresh HOME, stdin from /dev/null) and
// collects its output; killed when it outlives `timeout`.
struct CommandResult {
  std::optional<ExitStatus> status;  // nullopt: did not finish in time
  std::string out;
  std::string err;
  bool ok() const { return status == ExitStatus::exited(0); }
};
std::expected<CommandResult, std::string> run_command(std::vector<std::string> argv,
                                                      std::chrono::milliseconds timeout = 10s);

// The full path of `name` in PATH (names with a '/' are returned unchanged
// when executable); nullopt when not found.
std::optional<std::string> find_program(std::string_view name);

}  // namespace virelant::testkit
