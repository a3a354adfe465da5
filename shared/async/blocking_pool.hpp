#pragma once
// The blocking pool: threads for file-system and native calls, which must
// never run on the event loop.
//
//   auto job = [&path] { return read_whole_file(path); };
//   auto bytes = co_await run_blocking(std::move(job));
//
// run_blocking runs f on the pool and resumes the awaiting coroutine on its own
// executor (strand included) with f's result; an exception from f is rethrown
// there. The call is NOT cancellable once started: f always runs to its end and
// the coroutine waits for it, even when its task is aborted or it sits in an
// `||` with a timer (the cancellation then takes effect at the next await).
// Where a native call needs a time limit, spawn the run_blocking in its own
// task (task.hpp) and race that task's join() against a timer: the coroutine
// moves on at the limit while the call finishes in the background.
//
// Name the lambda as above: g++ 12 destroys a capturing lambda twice when it
// is a temporary inside a co_await expression.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "shared/base/serving_thread.hpp"

namespace virelant::async {

class BlockingPool;

namespace detail {
// Runs job on the pool and resumes on the awaiting coroutine's executor.
boost::asio::awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> job);
}  // namespace detail

class BlockingPool {
 public:
  // threads == 0 picks default_thread_count().
  explicit BlockingPool(std::size_t threads = 0);
  // Waits for queued and running calls to finish.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t thread_count() const noexcept { return threads_; }

  // Waits until no call is queued or running (each has also handed its
  // result back), at most `limit`; false when calls are still out.
  bool wait_idle(std::chrono::milliseconds limit);

  // max(4, 2 × hardware threads).
  static std::size_t default_thread_count();

  // Runs `job` on the pool once `delay` has passed; nothing waits for it
  // meanwhile. A job that throws is ignored.
  void schedule(std::chrono::milliseconds delay, std::move_only_function<void()> job);

  // Runs `job` on the pool as soon as a thread is free; nothing waits for
  // it, but wait_idle counts it from now. A job that throws is ignored.
  void post(std::move_only_function<void()> job);

  // The nice value each pool thread takes before its first call: bulk work
  // (listings, archives, copies) yields the CPU to the event loop's threads.
  // A child process or thread inherits its creator's nice and cannot lower
  // it again: start children through at_program_priority.
  static constexpr int kThreadNice = 10;

 private:
  friend boost::asio::awaitable<void> detail::run_on_pool(BlockingPool&, std::move_only_function<void()>);

  struct Impl;
  std::size_t threads_;
  std::unique_ptr<Impl> impl_;
};

// The text of a failure rethrown by run_blocking: its what(), or
// "unknown failure" for anything that is not a std::exception.
std::string describe_exception(const std::exception_ptr& failure);

// False on a thread that runs an Asio event loop (a run-time thread), unless
// it is running a job of a blocking pool: there, a call that waits holds up
// every task of that run time. False on a marked serving thread
// (shared/base/serving_thread.hpp) whatever it runs. For the debug checks of
// calls that block.
bool may_block_here() noexcept;

namespace detail {
// Whether this thread runs at another nice value than the main thread.
bool off_program_priority() noexcept;
// Runs `start` on the program-priority thread and waits for it.
void run_at_program_priority(const std::function<void()>& start);
}  // namespace detail

// Runs `start` (the call that starts a child process) and returns its
// result. On a thread whose priority is not the program's own, such as a
// pool thread, it runs on a thread that has it, so that the child starts at
// the priority the program runs at; errno is then as `start` left it. Keep
// `start` short: one such thread serves every caller.
template <class F>
requires std::invocable<F&> std::invoke_result_t<F&> at_program_priority(F start) {
  using R = std::invoke_result_t<F&>;
  if (!detail::off_program_priority()) return start();
  if constexpr (std::is_void_v<R>) {
    detail::run_at_program_priority([&start] { start(); });
  } else {
    std::optional<R> result;
    detail::run_at_program_priority([&start, &result] { result.emplace(start()); });
    return std::move(*result);
  }
}

// The process-wide pool, created on first use. It is never destroyed, so that
// process exit does not wait for a native call that hangs.
BlockingPool& default_blocking_pool();

template <class F>
requires std::invocable<F> boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool,
                                                                                        F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values; return a copy or a pointer");
  // The job refers to this frame, which stays alive until the job has ended:
  // the suspended coroutine is owned by the job's completion.
  if constexpr (std::is_void_v<R>) {
    auto job = [&f] { std::invoke(std::move(f)); };
    co_await detail::run_on_pool(pool, std::move(job));
  } else {
    std::optional<R> result;
    auto job = [&f, &result] { result.emplace(std::invoke(std::move(f))); };
    co_await detail::run_on_pool(pool, std::move(job));
    co_return std::move(*result);
  }
}

template <class F>
requires std::invocable<F> boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return run_blocking(default_blocking_pool(), std::move(f));
}

// Ends `owned` whose destructor touches the disk (the last close of a large
// file, an unlink, a folder's removal): on a serving thread it is moved to
// the default pool and destroyed there without waiting, elsewhere at once.
template <class T>
void release_off_serving_thread(T owned) {
  if (!base::on_serving_thread()) return;  // `owned` ends here
  auto job = [held = std::move(owned)]() mutable { [[maybe_unused]] T gone = std::move(held); };
  default_blocking_pool().post(std::move(job));
}

// A deleter that ends its object as release_off_serving_thread does.
template <class T>
struct ReleaseOffServingThread {
  void operator()(T* p) const { release_off_serving_thread(std::unique_ptr<T>(p)); }
};

}  // namespace virelant::async
