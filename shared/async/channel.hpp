#pragma once
// Bounded multi-producer, single-consumer queue.
//
// Senders are shared; the receiver sees nullopt once every sender copy is gone
// and the queue is empty. The receiver owns the consuming end: close() (or
// destroying it) makes further sends fail, while items already queued can
// still be received after close(). Waiting senders are not served in FIFO
// order. Empty (default-constructed or moved-from) ends may only be assigned
// to or destroyed.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "shared/async/notifier.hpp"
#include "shared/async/recv_status.hpp"
#include "shared/async/sender_link.hpp"

namespace virelant::async {

enum class TrySendResult {
  Ok,
  Full,    // no room right now; the value was not taken
  Closed,  // the receiver is gone or closed; the value was not taken
};

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity);

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  void close_senders() {
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
    }
    readable.notify_all();
  }

  mutable std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  bool senders_gone = false;
  bool receiver_closed = false;
  Notifier readable;  // an item arrived in an empty queue, or the senders are gone
  Notifier writable;  // room appeared in a full queue, or the receiver closed
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  // Empty: only to be assigned to or destroyed.
  ChannelSender() = default;

  // Waits for room; false when the receiver is gone or closed (the value is
  // then dropped). Cancellable: a cancelled send has not queued the value.
  boost::asio::awaitable<bool> send(T value) {
    const auto link = link_;
    auto& state = link->state();
    for (;;) {
      const auto key = state.writable.epoch();
      switch (push(state, std::move(value))) {
        case TrySendResult::Ok:
          co_return true;
        case TrySendResult::Closed:
          co_return false;
        case TrySendResult::Full:
          break;
      }
      co_await state.writable.wait(key);
    }
  }

  // Never waits. The value is moved from only when the result is Ok.
  TrySendResult try_send(T&& value) { return push(link_->state(), std::move(value)); }
  TrySendResult try_send(const T& value) { return push(link_->state(), value); }

  // True once the receiver is gone or closed.
  bool is_closed() const {
    auto& state = link_->state();
    std::lock_guard lock(state.mutex);
    return state.receiver_closed;
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel<T>(std::size_t);

  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : link_(std::make_shared<detail::SenderLink<detail::ChannelState<T>>>(std::move(state))) {}

  template <class U>
  static TrySendResult push(detail::ChannelState<T>& state, U&& value) {
    bool was_empty = false;
    {
      std::lock_guard lock(state.mutex);
      if (state.receiver_closed) return TrySendResult::Closed;
      if (state.queue.size() >= state.capacity) return TrySendResult::Full;
      was_empty = state.queue.empty();
      state.queue.emplace_back(std::forward<U>(value));
    }
    // The receiver only waits after seeing an empty queue.
    if (was_empty) state.readable.notify_all();
    return TrySendResult::Ok;
  }

  std::shared_ptr<detail::SenderLink<detail::ChannelState<T>>> link_;
};

template <class T>
class ChannelReceiver {
 public:
  // Empty: only to be assigned to or destroyed.
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { release(); }

  // Next item; nullopt once the queue is empty and no more can come (every
  // sender gone, or close() was called). Cancellable: a cancelled recv has not
  // taken an item.
  boost::asio::awaitable<std::optional<T>> recv() {
    const auto state = state_;
    for (;;) {
      const auto key = state->readable.epoch();
      bool finished = false;
      auto item = take(*state, finished);
      if (item || finished) co_return std::move(item);
      co_await state->readable.wait(key);
    }
  }

  // Completes once recv() would not wait (an item is queued, or nothing
  // more can come), taking nothing: safe to race against other waits.
  boost::asio::awaitable<void> ready() {
    const auto state = state_;
    for (;;) {
      const auto key = state->readable.epoch();
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty() || state->senders_gone || state->receiver_closed) co_return;
      }
      co_await state->readable.wait(key);
    }
  }

  // Never waits; nullopt when nothing is queued (closed or not).
  std::optional<T> try_recv() {
    bool finished = false;
    return take(*state_, finished);
  }
  // The same; `closed` tells, when nothing is queued, that nothing more can come.
  std::optional<T> try_recv(bool& closed) {
    closed = false;
    return take(*state_, closed);
  }

  // Blocking form for plain threads. nullopt on timeout or when nothing more
  // can come; `status`, when given, tells which (RecvStatus).
  std::optional<T> recv_blocking(std::chrono::milliseconds timeout, RecvStatus* status = nullptr) {
    const auto deadline = detail::deadline_after(timeout);
    for (;;) {
      const auto key = state_->readable.epoch();
      bool finished = false;
      auto item = take(*state_, finished);
      if (item || finished) {
        if (status) *status = item ? RecvStatus::Received : RecvStatus::Closed;
        return item;
      }
      if (!state_->readable.wait_until(key, deadline)) {
        if (status) *status = RecvStatus::TimedOut;
        return std::nullopt;
      }
    }
  }

  // Refuses further sends and wakes waiting senders; queued items stay
  // receivable.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
    }
    state_->writable.notify_all();
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel<T>(std::size_t);

  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(detail::ChannelState<T>& state, bool& finished) {
    std::optional<T> item;
    bool was_full = false;
    {
      std::lock_guard lock(state.mutex);
      if (state.queue.empty()) {
        finished = state.senders_gone || state.receiver_closed;
        return item;
      }
      was_full = state.queue.size() >= state.capacity;
      item.emplace(std::move(state.queue.front()));
      state.queue.pop_front();
    }
    // Senders only wait after seeing a full queue.
    if (was_full) state.writable.notify_all();
    return item;
  }

  // Closes the channel and drops what is still queued.
  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;

  friend struct detail::WakeAccess;
};

// Throws std::invalid_argument when capacity is 0.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("bounded channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  ChannelReceiver<T> receiver(state);
  return {ChannelSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace virelant::async
