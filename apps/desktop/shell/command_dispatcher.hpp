#pragma once
// The one command dispatcher: a command is found by its exact name, its
// arguments (a JSON object) are checked against the command's typed
// parameters before its body runs, and its outcome is handed to a resolver:
// one JSON value, or an error value (a text, or an object for the commands
// that reject with one). "Main" bodies run at once on the calling thread
// (the main thread) and must stay short; "task" bodies run as coroutines on
// the asynchronous run time, and the dispatcher returns at once. Front ends
// (the window's bridge, the headless test front end) only carry names,
// arguments and outcomes. At the quit begin_quit() answers the task bodies
// still running and refuses further calls; at the exit close() does so for
// good and stops those bodies. Each command declares whether its body
// changes something by its body's signature; one that does passes its
// CommitPoint first (supervision/commit_point.hpp): once past it, it is
// neither answered nor stopped by the quit, which waits for its answer.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/exit_budget.hpp"
#include "apps/desktop/supervision/commit_point.hpp"

namespace virelant::desktop_shell {

// Results keep their keys in the order the body wrote them.
using Value = nlohmann::ordered_json;
using CommandResult = std::expected<Value, Value>;
using supervision::CommitPoint;
using supervision::Committed;

enum class Thread { Main, Task };

// What a command's body changes.
enum class Changes {
  // It only reads and waits: the quit answers it at once. It gets no commit
  // point, so it can reach no writer.
  Nothing,
  // It passes its CommitPoint right before its first change; a done
  // answered without passing changed nothing.
  AtCommitPoint,
  // It changes before any wait: the dispatcher passes the point for it
  // before it runs, and refuses it once the quit has begun.
  BeforeAnyWait,
};

// A task body; its signature is its declaration of what it changes:
//   (json args)                                Changes::Nothing
//   (json args, CommitPoint commit)            Changes::AtCommitPoint
//   (json args, const Committed& committed)    Changes::BeforeAnyWait
class TaskBody {
 public:
  using Awaitable = boost::asio::awaitable<CommandResult>;
  using Reads = std::function<Awaitable(nlohmann::json args)>;
  using AtPoint = std::function<Awaitable(nlohmann::json args, CommitPoint commit)>;
  using BeforeWait = std::function<Awaitable(nlohmann::json args, const Committed& committed)>;

  TaskBody() = default;
  TaskBody(std::nullptr_t) {}
  template <class F>
  requires std::is_invocable_r_v<Awaitable, F&, nlohmann::json> TaskBody(F body)
      : body_(Reads(std::move(body))) {}
  template <class F>
  requires std::is_invocable_r_v<Awaitable, F&, nlohmann::json, CommitPoint> TaskBody(F body)
      : body_(AtPoint(std::move(body))) {}
  template <class F>
  requires std::is_invocable_r_v<Awaitable, F&, nlohmann::json, const Committed&> TaskBody(F body)
      : body_(BeforeWait(std::move(body))) {}

  explicit operator bool() const { return !std::holds_alternative<std::monostate>(body_); }
  Changes changes() const;
  // The body's run, handed what its declaration says: nothing, the point,
  // or the proof that the point was passed for it.
  Awaitable operator()(nlohmann::json args, CommitPoint commit) const;

 private:
  std::variant<std::monostate, Reads, AtPoint, BeforeWait> body_;
};

// A main body, which the quit cannot meet midway (it begins on the main
// thread too):
//   (const json& args)                                Changes::Nothing
//   (const json& args, const Committed& committed)    Changes::BeforeAnyWait
class MainBody {
 public:
  using Reads = std::function<CommandResult(const nlohmann::json& args)>;
  using BeforeWait = std::function<CommandResult(const nlohmann::json& args, const Committed& committed)>;

  MainBody() = default;
  MainBody(std::nullptr_t) {}
  template <class F>
  requires std::is_invocable_r_v<CommandResult, F&, const nlohmann::json&> MainBody(F body)
      : body_(Reads(std::move(body))) {}
  template <class F>
  requires std::is_invocable_r_v<CommandResult, F&, const nlohmann::json&, const Committed&> MainBody(F body)
      : body_(BeforeWait(std::move(body))) {}

  explicit operator bool() const { return !std::holds_alternative<std::monostate>(body_); }
  Changes changes() const {
    return std::holds_alternative<BeforeWait>(body_) ? Changes::BeforeAnyWait : Changes::Nothing;
  }
  // A body that changes something is handed the proof that `commit` gives.
  CommandResult operator()(const nlohmann::json& args, const CommitPoint& commit) const;

 private:
  std::variant<std::monostate, Reads, BeforeWait> body_;
};

enum class ArgType {
  Boolean,
  Text,
  TextOrNull,
  Integer,        // a whole number that fits in 64 signed bits
  UnsignedInt32,  // a whole number from 0 to 4294967295
  Object,
};

struct Param {
  std::string name;
  ArgType type = ArgType::Text;
  bool required = true;
};

struct Command {
  std::string name;
  Thread thread = Thread::Task;
  std::vector<Param> params;
  // Exactly one of the two, by `thread`.
  MainBody main_body;
  TaskBody task_body;

  Changes changes() const { return task_body ? task_body.changes() : main_body.changes(); }
};

class CommandDispatcher {
 public:
  using Resolver = std::function<void(CommandResult)>;

  explicit CommandDispatcher(boost::asio::any_io_executor runtime,
                             std::chrono::milliseconds exit_budget = kExitBudget);

  void add(Command command);
  bool has(std::string_view name) const { return commands_.find(name) != commands_.end(); }
  // The command of this name, or none; and every name, in order.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // False when no command has this name: not handled, `resolve` is not
  // called. Otherwise `resolve` gets exactly one outcome: a refusal of the
  // arguments before any body runs, or the body's outcome (for a task when
  // it ends, on a thread of the run time).
  bool dispatch(std::string_view name, const nlohmann::json& args, Resolver resolve);

  // The one start of the quit, from any thread, without waiting: every
  // task body in flight that has not passed its commit point is answered
  // "Virelant is quitting." now (an outcome it comes to later is dropped)
  // and goes on, and will not pass it, not even after end_quit(); one past
  // it answers for itself.
  // Every later call is refused with that text until end_quit(), which
  // takes calls again (a quit that was abandoned). Returns when the exit's
  // steps must be over: the exit budget from the quit's first call, less
  // kLastLineShare; the same for every call until end_quit().
  ExitClock::time_point begin_quit();
  void end_quit();
  // What the exit's steps have, from the quit to begin_quit()'s deadline.
  std::chrono::milliseconds exit_steps() const { return exit_budget_ - kLastLineShare; }

  // From any thread but the run time's, while the run time still runs:
  // every later call is refused with "Virelant is quitting.", and every task
  // body in flight short of its commit point is answered with that text at
  // once (unless the quit did) and stopped at its next wait (a blocking
  // call ends first). Waits until `deadline` for the bodies to end, those
  // past their commit point included; false when some body is still out
  // (its frame then goes with the run time).
  bool close(ExitClock::time_point deadline);

 private:
  struct InFlight;

  boost::asio::any_io_executor runtime_;
  std::chrono::milliseconds exit_budget_;
  std::map<std::string, Command, std::less<>> commands_;
  std::shared_ptr<InFlight> in_flight_;
};

// The front ends' refusal of a name that no command has.
std::string unknown_command_error(std::string_view name);

// The refusal of `args` for `command`, or none when they fit its parameters.
std::optional<std::string> check_arguments(const Command& command, const nlohmann::json& args);

}  // namespace virelant::desktop_shell
