#include "shared/async/async_notify.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>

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

  // What a wait returns without waiting: false once closed, true when it
  // takes a stored permit; nothing when it must wait for the count to move
  // from `seen`.
  std::optional<bool> settled(std::uint64_t& seen) {
    if (closed.load(std::memory_order_acquire)) return false;
    seen = notifier.epoch();
    if (permit.exchange(false, std::memory_order_acq_rel)) return !closed.load(std::memory_order_acquire);
    return std::nullopt;
  }
};

AsyncNotify::AsyncNotify() : impl_(std::make_unique<Impl>()) {}
AsyncNotify::~AsyncNotify() = default;

const detail::Notifier& AsyncNotify::notifier() const { return impl_->notifier; }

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
    std::uint64_t seen = 0;
    if (const auto result = impl_->settled(seen)) co_return *result;
    co_await impl_->notifier.wait(seen);
  }
}

asio::awaitable<bool> AsyncNotify::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  for (;;) {
    std::uint64_t seen = 0;
    if (const auto result = impl_->settled(seen)) co_return *result;
    auto woken =
        co_await (impl_->notifier.wait(seen) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() != 0) co_return false;
  }
}

}  // namespace virelant::async
