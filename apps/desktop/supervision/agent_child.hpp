#pragma once
// The handle of an agent the desktop launched: the child process with the
// write end of its standard input, which the desktop holds and never writes
// to. Dropping a handle whose child was not reaped kills the child.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace virelant::supervision {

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

}  // namespace virelant::supervision
