#include "shared/async/async_notify.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/async/notifier.hpp"

namespace virelant::async {

namespace asio = boost::asio;

// The permit is a flag beside the event count, so a notify from another
// thread wakes the waiter with no lock held; the woken waiter then never
// blocks on a lock the notifier still holds.
struct AsyncNotify::Impl {
  detail::Notifier notifier;
  std::atomic<bool> permit{false};
  std::atomic<bool> closed{false};
};

AsyncNotify::AsyncNotify() : impl_(std::make_unique<Impl>()) {}
AsyncNotify::~AsyncNotify() = default;

void AsyncNotify::notify_one() {
  impl_->permit.store(true, std::memory_order_release);
  impl_->notifier.notify_all();
}

void AsyncNotify::close() {
  impl_->closed.store(true, std::memory_order_release);
  impl_->notifier.notify_all();
}

asio::awaitable<bool> AsyncNotify::wait() {
  for (;;) {
    if (impl_->closed.load(std::memory_order_acquire)) co_return false;
    const auto seen = impl_->notifier.epoch();
    if (impl_->permit.exchange(false, std::memory_order_acq_rel))
      co_return !impl_->closed.load(std::memory_order_acquire);
    co_await impl_->notifier.wait(seen);
  }
}

asio::awaitable<bool> AsyncNotify::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  for (;;) {
    if (impl_->closed.load(std::memory_order_acquire)) co_return false;
    const auto seen = impl_->notifier.epoch();
    if (impl_->permit.exchange(false, std::memory_order_acq_rel))
      co_return !impl_->closed.load(std::memory_order_acquire);
    auto woken =
        co_await (impl_->notifier.wait(seen) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() != 0) co_return false;
  }
}

}  // namespace virelant::async
