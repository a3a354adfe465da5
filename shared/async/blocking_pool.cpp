#include "shared/async/blocking_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio/use_awaitable.hpp>

namespace virelant::async {

namespace asio = boost::asio;

namespace {

// Starts children for threads whose priority was lowered. It is made by the
// first pool thread before that lowers itself, so it runs at the priority of
// the thread that made the pool; it lives as long as the process.
class ProgramPriorityThread {
 public:
  ProgramPriorityThread() {
    std::thread([this] {
      (void)::pthread_setname_np(::pthread_self(), "child-starter");
      run();
    }).detach();
  }

  void call(const std::function<void()>& start) {
    Call call{&start};
    std::unique_lock lock(mutex_);
    calls_.push_back(&call);
    changed_.notify_all();
    changed_.wait(lock, [&call] { return call.done; });
    if (call.failure) std::rethrow_exception(call.failure);
    errno = call.error;
  }

 private:
  struct Call {
    const std::function<void()>* start;
    bool done = false;
    int error = 0;  // errno as `start` left it
    std::exception_ptr failure;
  };

  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !calls_.empty(); });
      Call* call = calls_.front();
      calls_.pop_front();
      lock.unlock();
      try {
        errno = 0;
        (*call->start)();
        call->error = errno;
      } catch (...) {
        call->failure = std::current_exception();
      }
      lock.lock();
      call->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Call*> calls_;
};

ProgramPriorityThread& program_priority_thread() {
  static ProgramPriorityThread* const thread = new ProgramPriorityThread();
  return *thread;
}

// Once per pool thread, before its first call. Only this thread changes; a
// child process started from it would inherit the value.
void lower_own_priority() {
  static thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)program_priority_thread();
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BlockingPool::kThreadNice);
}

}  // namespace

namespace detail {

bool off_program_priority() noexcept {
  // Per thread on Linux: the process id names the main thread.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) !=
         ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
}

void run_at_program_priority(const std::function<void()>& start) { program_priority_thread().call(start); }

}  // namespace detail

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t outstanding = 0;

  void begin() {
    std::lock_guard lock(mutex);
    ++outstanding;
  }
  void end() {
    std::lock_guard lock(mutex);
    if (--outstanding == 0) idle.notify_all();
  }
};

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(threads == 0 ? default_thread_count() : threads), impl_(std::make_unique<Impl>(threads_)) {}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

bool BlockingPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle.wait_for(lock, limit, [&] { return impl_->outstanding == 0; });
}

std::size_t BlockingPool::default_thread_count() {
  return std::max<std::size_t>(4, 2 * static_cast<std::size_t>(std::thread::hardware_concurrency()));
}

void BlockingPool::schedule(std::chrono::milliseconds delay, std::move_only_function<void()> job) {
  auto* impl = impl_.get();
  auto timer = std::make_shared<asio::steady_timer>(impl->pool.get_executor(), delay);
  timer->async_wait([impl, timer, job = std::move(job)](const boost::system::error_code&) mutable {
    lower_own_priority();
    impl->begin();
    try {
      job();
    } catch (...) {
    }
    impl->end();
  });
}

void BlockingPool::post(std::move_only_function<void()> job) {
  auto* impl = impl_.get();
  impl->begin();
  asio::post(impl->pool, [impl, job = std::move(job)]() mutable {
    lower_own_priority();
    try {
      job();
    } catch (...) {
    }
    { auto done = std::move(job); }
    impl->end();
  });
}

std::string describe_exception(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

namespace {

thread_local bool running_pool_job = false;

}  // namespace

bool may_block_here() noexcept {
  if (base::on_serving_thread()) return false;
  return running_pool_job || asio::detail::thread_context::top_of_thread_call_stack() == nullptr;
}

BlockingPool& default_blocking_pool() {
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

namespace detail {

asio::awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> job) {
  auto caller = co_await asio::this_coro::executor;
  // Named, not temporaries of the co_await expression: g++ 12 may destroy
  // such temporaries twice.
  auto initiation = [&pool, caller](auto handler, std::move_only_function<void()> work_fn) {
    auto resume_on = asio::prefer(asio::get_associated_executor(handler, caller),
                                  asio::execution::outstanding_work.tracked);
    auto* impl = pool.impl_.get();
    impl->begin();
    asio::post(impl->pool, [impl, handler = std::move(handler), resume_on = std::move(resume_on),
                            work_fn = std::move(work_fn)]() mutable {
      lower_own_priority();
      std::exception_ptr error;
      running_pool_job = true;
      try {
        work_fn();
      } catch (...) {
        error = std::current_exception();
      }
      running_pool_job = false;
      {
        // Everything that refers to the caller's run time is gone before the
        // call counts as finished: a process waiting for the pool to go idle
        // may then destroy that run time.
        auto done = std::move(handler);
        auto executor = std::move(resume_on);
        auto finished = std::move(work_fn);
        asio::post(executor, asio::append(std::move(done), error));
      }
      impl->end();
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable, std::move(job));
  co_await std::move(op);
}

}  // namespace detail

}  // namespace virelant::async
