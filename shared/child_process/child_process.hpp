#pragma once
// A program started as our child with its standard input held by us: the
// parent holds the write end and never writes to it; the child shuts down
// when it closes. The desktop and the broker launch the agent this way.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/base/unique_fd.hpp"

namespace virelant::child_process {

struct ChildExit {
  std::optional<int> code;  // set when the child exited normally
  int signal = 0;           // the signal that ended it, else 0
  bool operator==(const ChildExit&) const = default;
};

class AgentChild {
 public:
  virtual ~AgentChild() = default;

  // The process id while the handle has one (0 otherwise).
  virtual std::uint32_t pid() const = 0;
  // Without waiting: the exit once the child has ended (it is reaped then),
  // none while it runs; an error text when the query failed.
  virtual std::expected<std::optional<ChildExit>, std::string> try_wait() = 0;
  // Takes the standard-input pipe out of the handle and closes it; false
  // when it was no longer held.
  virtual bool close_stdin() = 0;
  // Sends SIGTERM; false when it could not be sent.
  virtual bool terminate() = 0;
  virtual std::expected<void, std::string> kill() = 0;
  // Waits at most `limit` for the end; none when the child still runs then.
  virtual boost::asio::awaitable<std::expected<std::optional<ChildExit>, std::string>> wait_for(
      std::chrono::milliseconds limit) = 0;
  // Waits without a limit.
  virtual boost::asio::awaitable<std::expected<ChildExit, std::string>> wait() = 0;
};

// What a launch runs: the program without arguments, in `working_dir`,
// with exactly `environment` ("NAME=value" entries).
struct AgentSpawn {
  // Its name, and argv[0].
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> environment;
  // Standard error to /dev/null instead of a pipe.
  bool stderr_to_null = false;
  // Whether dropping the handle of a child that was not reaped kills it.
  bool kill_on_drop = true;
  // When set, the open file that runs instead of whatever `program` names
  // by then (the caller keeps it open until the spawn returns).
  int program_fd = -1;
  // Blocked in the child from the exec on, for a program that holds them
  // itself until its handlers are in place (the agent: held_signals): one
  // that comes before, even while the loader runs, waits for its handler.
  std::vector<int> blocked_signals;
};

// A spawned child: its handle, and the read ends of its standard output and
// (unless it goes to /dev/null) standard error.
struct SpawnedAgent {
  std::unique_ptr<AgentChild> child;
  base::UniqueFd stdout_fd;
  base::UniqueFd stderr_fd;
};

// Spawns with standard input and output on pipes, signals at their defaults
// and none blocked but `blocked_signals`, so that the child starts as a
// freshly launched program would whatever the parent ignores or blocks. The
// error is the system's text.
std::expected<SpawnedAgent, std::string> spawn_agent(const AgentSpawn& spawn);

// The signals the agent holds until its handlers are in place, for
// `blocked_signals` of its launches.
std::vector<int> agent_signals();

// This process's environment as entries.
std::vector<std::string> current_environment();

}  // namespace virelant::child_process
