#include "shared/async/task.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "shared/async/notifier.hpp"

namespace virelant::async {

namespace asio = boost::asio;

namespace detail {

// The cancellation signal bound to the running coroutine, and the strand on
// which it may be emitted. Owned by the task's completion handler, so that it
// dies with the coroutine (and never outlives its execution context); handles
// reach it through a weak reference.
struct CancelBox {
  explicit CancelBox(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::cancellation_signal signal;
  asio::any_io_executor strand;
};

struct TaskState {
  explicit TaskState(std::string n) : name(std::move(n)) {}

  void finish(std::exception_ptr error, bool dropped) {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      outcome = classify(error, dropped);
    }
    done.notify_all();
  }

  TaskOutcome classify(std::exception_ptr error, bool dropped) const {
    if (dropped) return TaskOutcome::aborted();
    if (!error) return TaskOutcome::completed();
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (abort_requested && e.code() == asio::error::operation_aborted) return TaskOutcome::aborted();
      return TaskOutcome::failed(e.what());
    } catch (const std::exception& e) {
      return TaskOutcome::failed(e.what());
    } catch (...) {
      return TaskOutcome::failed("unknown exception");
    }
  }

  const std::string name;
  mutable std::mutex mutex;
  bool finished = false;
  bool abort_requested = false;
  TaskOutcome outcome;
  std::weak_ptr<CancelBox> cancel;
  Notifier done;
};

namespace {

// The co_spawn completion. Destroyed without being called when the execution
// context goes away with the task still pending: that counts as Aborted.
class TaskCompletion {
 public:
  TaskCompletion(std::shared_ptr<TaskState> state, std::shared_ptr<CancelBox> box)
      : state_(std::move(state)), box_(std::move(box)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish(nullptr, true);
  }

  void operator()(std::exception_ptr error) {
    auto state = std::move(state_);
    state->finish(error, false);
  }

 private:
  std::shared_ptr<TaskState> state_;
  std::shared_ptr<CancelBox> box_;
};

const std::string kNoName;

// Closes when its execution context shuts down. Registered after the strand
// service, so it shuts down before it: a task spawned from then on (by a
// destructor of a frame being destroyed with the context) would sit on a new
// strand that no shutdown drains, its frame and the strand holding each other
// for ever. Such a task is dropped instead.
class SpawnGate final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit SpawnGate(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  bool open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

  mutable std::mutex mutex_;
  bool open_ = true;
};

asio::execution_context::id SpawnGate::id;

}  // namespace

}  // namespace detail

TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  auto state = std::make_shared<detail::TaskState>(std::move(name));
  // The strand first: its service then exists before the gate is registered.
  asio::any_io_executor strand = asio::make_strand(ex);
  if (!asio::use_service<detail::SpawnGate>(asio::query(ex, asio::execution::context)).open()) {
    // Destroying the coroutine may run destructors that spawn again: no lock is held.
    { auto dropped = std::move(task); }
    state->finish(nullptr, true);
    return TaskHandle(std::move(state));
  }
  auto box = std::make_shared<detail::CancelBox>(strand);
  state->cancel = box;
  auto slot = box->signal.slot();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(slot, detail::TaskCompletion(state, std::move(box))));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  if (!state_) return;
  std::shared_ptr<detail::CancelBox> box;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->abort_requested) return;
    state_->abort_requested = true;
    box = state_->cancel.lock();
  }
  if (!box) return;
  // The signal may only be emitted where the coroutine runs: on its strand.
  auto strand = box->strand;
  asio::post(strand, [box = std::move(box)] { box->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

TaskOutcome TaskHandle::outcome() const {
  if (!state_) return TaskOutcome::completed();
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

const std::string& TaskHandle::name() const { return state_ ? state_->name : detail::kNoName; }

asio::awaitable<TaskOutcome> TaskHandle::join() const {
  const auto state = state_;
  if (!state) co_return TaskOutcome::completed();
  for (;;) {
    const auto key = state->done.epoch();
    std::optional<TaskOutcome> ended;
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) ended = state->outcome;
    }
    if (ended) co_return std::move(*ended);
    co_await state->done.wait(key);
  }
}

bool TaskHandle::join_blocking(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  const auto deadline = detail::deadline_after(timeout);
  for (;;) {
    const auto key = state_->done.epoch();
    if (is_finished()) return true;
    if (!state_->done.wait_until(key, deadline)) return is_finished();
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace virelant::async
