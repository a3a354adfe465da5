#pragma once
// Single-value channel: the sender replaces one value, receivers look at the
// latest one and wait for the next change. Every send bumps a version; each
// receiver copy remembers the version it has seen.
//
// Senders are shared (copies refer to one channel); the channel counts as
// closed for receivers once the last sender copy is gone. A receiver created by
// watch_channel() or subscribe() has seen the value current at that moment.
// One receiver object is used by one task at a time; copies are independent.
// Empty (default-constructed or moved-from) ends may only be assigned to or
// destroyed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "shared/async/notifier.hpp"
#include "shared/async/sender_link.hpp"

namespace virelant::async {

// Thrown by WatchReceiver::wait_for when every sender is gone and the value
// can no longer come to satisfy the predicate.
class WatchClosedError : public std::runtime_error {
 public:
  WatchClosedError() : std::runtime_error("watch channel closed") {}
};

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  void close_senders() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    notifier.notify_all();
  }

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::atomic<std::size_t> receivers{0};
  Notifier notifier;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // Empty: only to be assigned to or destroyed.
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_relaxed);
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) state_->receivers.fetch_sub(1, std::memory_order_relaxed);
  }

  // Current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value newer than the last seen one exists (closed or not).
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // True once every sender is gone (newer values may still be unseen).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  void mark_unchanged() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // Makes has_changed() true and the next changed() complete at once.
  // Versions only grow, so version - 1 never matches a real version again.
  void mark_changed() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version - 1;
  }

  // Completes with true once a newer value exists, marking it seen; with false
  // when every sender is gone and nothing newer exists. Cancellable.
  boost::asio::awaitable<bool> changed() {
    const auto state = state_;
    for (;;) {
      const auto key = state->notifier.epoch();
      switch (poll_changed(*state)) {
        case Poll::Changed:
          co_return true;
        case Poll::Closed:
          co_return false;
        case Poll::Pending:
          break;
      }
      co_await state->notifier.wait(key);
    }
  }

  // Blocking form of changed() for plain threads: true when a newer value was
  // marked seen, false on timeout or when every sender is gone.
  bool wait_changed_for(std::chrono::milliseconds timeout) {
    const auto deadline = detail::deadline_after(timeout);
    for (;;) {
      const auto key = state_->notifier.epoch();
      switch (poll_changed(*state_)) {
        case Poll::Changed:
          return true;
        case Poll::Closed:
          return false;
        case Poll::Pending:
          break;
      }
      if (!state_->notifier.wait_until(key, deadline)) return poll_changed(*state_) == Poll::Changed;
    }
  }

  // Waits until pred(value) holds, looking at the current value first; marks
  // that value seen and returns a copy of it. pred runs under the channel's
  // lock: keep it short and do not touch the channel from it. Throws
  // WatchClosedError when every sender is gone and pred does not hold.
  template <class Pred>
  boost::asio::awaitable<T> wait_for(Pred pred) {
    const auto state = state_;
    for (;;) {
      const auto key = state->notifier.epoch();
      std::optional<T> hit;
      bool closed = false;
      {
        std::lock_guard lock(state->mutex);
        if (std::invoke(pred, std::as_const(state->value))) {
          seen_ = state->version;
          hit.emplace(state->value);
        } else {
          closed = state->closed;
        }
      }
      if (hit) co_return std::move(*hit);
      if (closed) throw WatchClosedError();
      co_await state->notifier.wait(key);
    }
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

  enum class Poll { Changed, Closed, Pending };

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    state_->receivers.fetch_add(1, std::memory_order_relaxed);
  }

  Poll poll_changed(detail::WatchState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (state.version != seen_) {
      seen_ = state.version;
      return Poll::Changed;
    }
    return state.closed ? Poll::Closed : Poll::Pending;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;

  friend struct detail::WakeAccess;
};

template <class T>
class WatchSender {
 public:
  // Empty: only to be assigned to or destroyed.
  WatchSender() = default;

  // Stores the value, bumps the version and wakes every waiter, whether or not
  // any receiver exists.
  void send(T value) {
    auto& state = link_->state();
    {
      std::lock_guard lock(state.mutex);
      using std::swap;
      swap(state.value, value);
      ++state.version;
    }
    // `value` now holds the previous one; it is released outside the lock.
    state.notifier.notify_all();
  }

  // Calls f(T&) under the lock; bumps the version and wakes waiters only when
  // f returns true. When f throws, the value may have changed, so receivers
  // are told before the exception goes on.
  template <class F>
  bool send_if_modified(F&& f) {
    auto& state = link_->state();
    std::unique_lock lock(state.mutex);
    bool modified = true;
    try {
      modified = static_cast<bool>(std::invoke(std::forward<F>(f), state.value));
    } catch (...) {
      ++state.version;
      lock.unlock();
      state.notifier.notify_all();
      throw;
    }
    if (!modified) return false;
    ++state.version;
    lock.unlock();
    state.notifier.notify_all();
    return true;
  }

  T borrow() const {
    auto& state = link_->state();
    std::lock_guard lock(state.mutex);
    return state.value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    auto& state = link_->state();
    std::uint64_t version = 0;
    {
      std::lock_guard lock(state.mutex);
      version = state.version;
    }
    return WatchReceiver<T>(link_->shared(), version);
  }

  std::size_t receiver_count() const { return link_->state().receivers.load(std::memory_order_relaxed); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
      : link_(std::make_shared<detail::SenderLink<detail::WatchState<T>>>(std::move(state))) {}

  std::shared_ptr<detail::SenderLink<detail::WatchState<T>>> link_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

// Completes when the value is true or every sender is gone; a value that is
// already true completes it at once. This is how tasks wait for shutdown.
boost::asio::awaitable<void> wait_until_true(WatchReceiver<bool> rx);

}  // namespace virelant::async
