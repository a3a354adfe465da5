#pragma once
// An asynchronous wake-up with one stored permit: a notify with no waiter is
// remembered once. Safe to notify from any thread; one waiter at a time.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace virelant::async {

namespace detail {
class Notifier;
struct WakeAccess;
}  // namespace detail

class AsyncNotify {
 public:
  AsyncNotify();
  ~AsyncNotify();
  AsyncNotify(const AsyncNotify&) = delete;
  AsyncNotify& operator=(const AsyncNotify&) = delete;

  // Wakes the waiter, or stores the permit when nobody waits.
  void notify_one();
  // Wakes the waiter now and every later wait returns at once.
  void close();
  // Takes the permit, waiting for it when none is stored. False once closed.
  boost::asio::awaitable<bool> wait();
  // Like wait(), but gives up after `timeout` (returns false then too).
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  friend struct detail::WakeAccess;
  // Notified by every notify_one() and close().
  const detail::Notifier& notifier() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace virelant::async
