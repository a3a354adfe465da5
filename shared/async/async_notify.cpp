#include "shared/async/async_notify.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace virelant::async {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct AsyncNotify::Impl {
  // Capacity 1: the buffered message is the stored permit.
  Channel channel{asio::system_executor{}, 1};
  std::atomic<bool> closed{false};
};

AsyncNotify::AsyncNotify() : impl_(std::make_unique<Impl>()) {}
AsyncNotify::~AsyncNotify() = default;

void AsyncNotify::notify_one() {
  // A full buffer means a permit is already stored; nothing more to do.
  (void)impl_->channel.try_send(boost::system::error_code{});
}

void AsyncNotify::close() {
  impl_->closed.store(true, std::memory_order_release);
  impl_->channel.close();
}

asio::awaitable<bool> AsyncNotify::wait() {
  if (impl_->closed.load(std::memory_order_acquire)) co_return false;
  auto [ec] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && !impl_->closed.load(std::memory_order_acquire);
}

asio::awaitable<bool> AsyncNotify::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (impl_->closed.load(std::memory_order_acquire)) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto result = co_await (impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() != 0) co_return false;
  auto [ec] = std::get<0>(result);
  co_return !ec && !impl_->closed.load(std::memory_order_acquire);
}

}  // namespace virelant::async
