#include "shared/async/blocking_pool.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace virelant::async {

namespace asio = boost::asio;

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(threads == 0 ? default_thread_count() : threads), impl_(std::make_unique<Impl>(threads_)) {}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

std::size_t BlockingPool::default_thread_count() {
  return std::max<std::size_t>(4, 2 * static_cast<std::size_t>(std::thread::hardware_concurrency()));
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
    asio::post(pool.impl_->pool, [handler = std::move(handler), resume_on = std::move(resume_on),
                                  work_fn = std::move(work_fn)]() mutable {
      std::exception_ptr error;
      try {
        work_fn();
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(resume_on, asio::append(std::move(handler), error));
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable, std::move(job));
  co_await std::move(op);
}

}  // namespace detail

}  // namespace virelant::async
