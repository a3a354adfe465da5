#pragma once
// Tasks that can be stopped from outside.
//
// spawn() runs a coroutine on its own strand of the given executor and returns
// a shared handle. abort() sends a terminal cancellation to the task's current
// await point (a timer, a socket, any wait of this folder...); the awaiting
// operation fails with operation_aborted, which normally unwinds the task. It
// is safe from any thread, any number of times, also after the task ended.
// After abort(), a task that ends by that operation_aborted is Aborted; one
// that catches it and returns is Completed; any other exception is Failed. A
// task still pending when its execution context is destroyed is Aborted, and
// so is one spawned while that context is being destroyed: it never runs.
//
// g++ 12 pitfalls that bite coroutine code here: a capturing lambda that is a
// temporary inside a co_await expression is destroyed twice (name it first),
// and `if (co_await x)` / `while (!co_await x)` are miscompiled (bind the
// result to a variable first; `while (auto v = co_await x)` is fine). Use the
// callable form of spawn() for lambdas with captures.
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace virelant::async {

struct TaskOutcome {
  enum class Kind {
    Completed,  // the coroutine returned
    Aborted,    // abort() stopped it, or its run time went away first
    Failed,     // it ended by an exception (error holds what())
  };

  Kind kind = Kind::Completed;
  std::string error;

  static TaskOutcome completed() { return {Kind::Completed, {}}; }
  static TaskOutcome aborted() { return {Kind::Aborted, {}}; }
  static TaskOutcome failed(std::string what) { return {Kind::Failed, std::move(what)}; }

  bool is_completed() const noexcept { return kind == Kind::Completed; }
  bool is_aborted() const noexcept { return kind == Kind::Aborted; }
  bool is_failed() const noexcept { return kind == Kind::Failed; }

  friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};

namespace detail {
struct TaskState;
}  // namespace detail

class TaskHandle;

// Starts `task` on a new strand of `ex`. The coroutine's executor is that
// strand, which is what lets abort() reach it safely from other threads.
TaskHandle spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name = {});

class TaskHandle {
 public:
  // A handle to no task: finished, joins as Completed, abort does nothing.
  TaskHandle() = default;

  // Asks the task to stop (terminal cancellation at its current await point).
  void abort() const;

  bool is_finished() const;

  // Completes when the task has ended. Cancellable; the task is not affected.
  boost::asio::awaitable<TaskOutcome> join() const;

  // Blocking form for plain threads (never from a thread running the task's
  // executor): true when the task ended within the timeout.
  bool join_blocking(std::chrono::milliseconds timeout) const;

  // The outcome once finished; Completed before (check is_finished()).
  TaskOutcome outcome() const;

  const std::string& name() const;

 private:
  friend TaskHandle spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                          std::string name);

  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

namespace detail {
// Keeps the callable (and its captures) alive for as long as the coroutine
// it returns runs.
template <class F>
boost::asio::awaitable<void> invoke_task(F f) {
  co_await std::invoke(f);
}
}  // namespace detail

// Same, from a callable returning awaitable<void>; prefer this for lambdas
// with captures, which would otherwise dangle.
template <class F>
requires std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<void>> TaskHandle
spawn(boost::asio::any_io_executor ex, F f, std::string name = {}) {
  return spawn(std::move(ex), detail::invoke_task(std::move(f)), std::move(name));
}

// Cancellable sleep on the current coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace virelant::async
