#include "apps/desktop/shell/command_dispatcher.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "apps/desktop/supervision/server_process_state.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/task.hpp"

namespace virelant::desktop_shell {
namespace {

bool fits(const nlohmann::json& v, ArgType type) {
  switch (type) {
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::Text:
      return v.is_string();
    case ArgType::TextOrNull:
      return v.is_string() || v.is_null();
    case ArgType::Integer:
      return v.is_number_integer() &&
             (!v.is_number_unsigned() || v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max());
    case ArgType::UnsignedInt32:
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
      return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
             v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    case ArgType::Object:
      return v.is_object();
  }
  return false;
}

std::string_view type_words(ArgType type) {
  switch (type) {
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::Text:
      return "a string";
    case ArgType::TextOrNull:
      return "a string or null";
    case ArgType::Integer:
      return "an integer";
    case ArgType::UnsignedInt32:
      return "an integer from 0 to 4294967295";
    case ArgType::Object:
      return "an object";
  }
  return "a value";
}

bool is_abort(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The answer of one task body: given once, by the body's end or by the
// quit, whichever comes first.
class TaskAnswer {
 public:
  explicit TaskAnswer(CommandDispatcher::Resolver resolve) : resolve_(std::move(resolve)) {}
  void give(CommandResult result) {
    CommandDispatcher::Resolver resolve;
    {
      std::lock_guard lock(mutex_);
      resolve = std::exchange(resolve_, nullptr);
    }
    if (resolve) resolve(std::move(result));
  }

  // Past its commit point: the body alone answers. Answered by the quit:
  // it never passes, even once the quit is abandoned. Told so at its point:
  // it answers the refusal. All guarded by the dispatcher's quit lock.
  bool committed = false;
  bool refused = false;
  bool refused_at_point = false;

 private:
  std::mutex mutex_;
  CommandDispatcher::Resolver resolve_;
};

CommandResult quitting() { return std::unexpected(Value(supervision::CommitPoint::refusal().error())); }

}  // namespace

// The task bodies still running, so that the exit can answer and stop them
// and wait for their ends. Finished ones are let go at the next dispatch.
struct CommandDispatcher::InFlight {
  struct Running {
    async::TaskHandle task;
    std::shared_ptr<TaskAnswer> answer;
  };
  // The quit's lock: the quit begins and a body passes its commit point
  // under it, so that each body is either past the point or answered.
  std::mutex mutex;
  bool closed = false;
  bool quitting = false;
  ExitClock::time_point deadline;
  std::vector<Running> running;

  // Asked again once past, it stays past.
  bool try_commit(TaskAnswer& answer) {
    std::lock_guard lock(mutex);
    if (answer.committed) return true;
    if (answer.refused || closed || quitting) {
      answer.refused_at_point = true;
      return false;
    }
    answer.committed = true;
    return true;
  }
  bool was_refused_at_point(const TaskAnswer& answer) {
    std::lock_guard lock(mutex);
    return answer.refused_at_point;
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
  bool refuses() {
    std::lock_guard lock(mutex);
    return closed || quitting;
  }
};

CommandDispatcher::CommandDispatcher(boost::asio::any_io_executor runtime,
                                     std::chrono::milliseconds exit_budget)
    : runtime_(std::move(runtime)), exit_budget_(exit_budget), in_flight_(std::make_shared<InFlight>()) {}

std::optional<std::string> check_arguments(const Command& command, const nlohmann::json& args) {
  if (!args.is_object()) return "Invalid arguments for command `" + command.name + "`: expected an object.";
  for (const Param& p : command.params) {
    const auto it = args.find(p.name);
    if (it == args.end()) {
      if (!p.required) continue;
      return "Missing argument `" + p.name + "` for command `" + command.name + "`.";
    }
    if (!fits(*it, p.type)) {
      return "Invalid argument `" + p.name + "` for command `" + command.name + "`: expected " +
             std::string(type_words(p.type)) + ".";
    }
  }
  return std::nullopt;
}

Changes TaskBody::changes() const {
  if (std::holds_alternative<AtPoint>(body_)) return Changes::AtCommitPoint;
  if (std::holds_alternative<BeforeWait>(body_)) return Changes::BeforeAnyWait;
  return Changes::Nothing;
}

TaskBody::Awaitable TaskBody::operator()(nlohmann::json args, CommitPoint commit) const {
  if (const auto* reads = std::get_if<Reads>(&body_)) co_return co_await (*reads)(std::move(args));
  if (const auto* at_point = std::get_if<AtPoint>(&body_)) {
    co_return co_await (*at_point)(std::move(args), std::move(commit));
  }
  // Passed by the dispatcher before the run: asked again, it stays past.
  const auto committed = commit.pass();
  if (!committed) co_return quitting();
  co_return co_await std::get<BeforeWait>(body_)(std::move(args), *committed);
}

CommandResult MainBody::operator()(const nlohmann::json& args, const CommitPoint& commit) const {
  if (const auto* reads = std::get_if<Reads>(&body_)) return (*reads)(args);
  const auto committed = commit.pass();
  if (!committed) return quitting();
  return std::get<BeforeWait>(body_)(args, *committed);
}

void CommandDispatcher::add(Command command) {
  const std::string name = command.name;
  commands_.insert_or_assign(name, std::move(command));
}

const Command* CommandDispatcher::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandDispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

bool CommandDispatcher::dispatch(std::string_view name, const nlohmann::json& args, Resolver resolve) {
  const auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (in_flight_->refuses()) {
    resolve(quitting());
    return true;
  }
  if (auto refused = check_arguments(command, args)) {
    resolve(std::unexpected(Value(*refused)));
    return true;
  }
  if (command.thread == Thread::Main) {
    // The quit begins on the main thread too: a main body cannot meet it
    // midway, only before it starts (refused above).
    resolve(command.main_body(args,
                              CommitPoint::decided_by([flight = in_flight_] { return !flight->refuses(); })));
    return true;
  }
  // A task of its own (on a strand), so that close() can stop it; its frame
  // owns everything the body needs.
  auto answer = std::make_shared<TaskAnswer>(std::move(resolve));
  if (command.task_body.changes() == Changes::BeforeAnyWait && !in_flight_->try_commit(*answer)) {
    answer->give(quitting());
    return true;
  }
  // Only a body declared to change something is handed this point.
  auto commit =
      CommitPoint::decided_by([answer, flight = in_flight_] { return flight->try_commit(*answer); });
  auto run = [body = command.task_body, args, commit, answer,
              flight = in_flight_]() -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    CommandResult result;
    try {
      result = co_await body(args, commit);
    } catch (...) {
      failure = std::current_exception();
    }
    // A done without passing the point changed nothing, and is answered
    // unless the quit answered first (then it is dropped). One refused at
    // its point answers that refusal.
    assert((failure || !result || !flight->was_refused_at_point(*answer)) &&
           "a body refused at its commit point answered done");
    if (!failure) {
      answer->give(std::move(result));
    } else if (is_abort(failure) && flight->is_closed()) {
      answer->give(quitting());
    } else {
      answer->give(std::unexpected(Value("Command failed: " + async::describe_exception(failure))));
    }
  };
  auto task = async::spawn(runtime_, std::move(run), command.name);
  std::lock_guard lock(in_flight_->mutex);
  std::erase_if(in_flight_->running, [](const InFlight::Running& r) { return r.task.is_finished(); });
  // Quitting or closed meanwhile (from another thread), unless the body
  // got past its commit point first: answered now, and once closed the
  // task is stopped as well.
  if (!answer->committed) {
    if (in_flight_->closed) task.abort();
    if (in_flight_->closed || in_flight_->quitting) {
      answer->refused = true;
      answer->give(quitting());
    }
  }
  in_flight_->running.push_back({std::move(task), std::move(answer)});
  return true;
}

ExitClock::time_point CommandDispatcher::begin_quit() {
  std::vector<std::shared_ptr<TaskAnswer>> answered;
  ExitClock::time_point deadline;
  {
    std::lock_guard lock(in_flight_->mutex);
    if (!in_flight_->quitting) {
      in_flight_->quitting = true;
      in_flight_->deadline = ExitClock::now() + exit_steps();
    }
    deadline = in_flight_->deadline;
    for (const auto& r : in_flight_->running) {
      if (r.answer->committed) continue;
      r.answer->refused = true;
      answered.push_back(r.answer);
    }
  }
  for (const auto& answer : answered) answer->give(quitting());
  return deadline;
}

void CommandDispatcher::end_quit() {
  std::lock_guard lock(in_flight_->mutex);
  in_flight_->quitting = false;
}

bool CommandDispatcher::close(ExitClock::time_point deadline) {
  std::vector<InFlight::Running> running;
  std::vector<InFlight::Running> committed;
  {
    std::lock_guard lock(in_flight_->mutex);
    in_flight_->closed = true;
    for (const auto& r : in_flight_->running) (r.answer->committed ? committed : running).push_back(r);
  }
  // Answered now: a body inside a blocking call stops only when the call
  // ends. One past its commit point makes its change undisturbed.
  for (const auto& r : running) {
    r.task.abort();
    r.answer->give(quitting());
  }
  running.insert(running.end(), committed.begin(), committed.end());
  bool all = true;
  for (const auto& r : running) all = r.task.join_blocking(time_left(deadline)) && all;
  return all;
}

std::string unknown_command_error(std::string_view name) {
  return "Unknown command `" + std::string(name) + "`.";
}

}  // namespace virelant::desktop_shell
