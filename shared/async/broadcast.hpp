#pragma once
// Bounded broadcast: every receiver sees every item sent after it subscribed,
// in order, as long as it keeps up. The channel keeps the last `capacity`
// items; a receiver that falls further behind loses the OLDEST ones and is told
// how many (Lagged) on its next receive, then continues with the oldest item
// still kept. An item is released as soon as every receiver that was due to
// see it has read it or moved past it.
//
// An item sent while no receiver exists is dropped: no receiver could ever see
// it (new receivers start after it), and keeping it would only show up as a
// false lag later.
//
// Senders are shared; once the last copy is gone, receivers get Closed after
// reading what is left. One receiver object is used by one task at a time;
// copies start at the same position and are independent. Empty
// (default-constructed or moved-from) ends may only be assigned to or
// destroyed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "shared/async/notifier.hpp"
#include "shared/async/sender_link.hpp"

namespace virelant::async {

// The receiver fell behind: `skipped` items were lost.
struct Lagged {
  std::uint64_t skipped = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// Every sender is gone and everything was read.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
// Nothing to read right now (try_recv only).
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

template <class T>
class RecvResult {
 public:
  using Variant = std::variant<T, Lagged, Closed, Empty>;

  RecvResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  RecvResult(Lagged lagged) : v_(std::in_place_index<1>, lagged) {}      // NOLINT
  RecvResult(Closed closed) : v_(std::in_place_index<2>, closed) {}      // NOLINT
  RecvResult(Empty empty) : v_(std::in_place_index<3>, empty) {}         // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  bool is_lagged() const noexcept { return v_.index() == 1; }
  bool is_closed() const noexcept { return v_.index() == 2; }
  bool is_empty() const noexcept { return v_.index() == 3; }

  // Items lost; 0 unless is_lagged().
  std::uint64_t skipped() const noexcept { return is_lagged() ? std::get<1>(v_).skipped : 0; }

  // Throw std::bad_variant_access when no value is held.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity);

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers still due to read this slot
  };

  explicit BroadcastState(std::size_t capacity) : slots(capacity) {}

  void close_senders() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    notifier.notify_all();
  }

  // Sequence number of the oldest item kept.
  std::uint64_t oldest() const noexcept { return head > slots.size() ? head - slots.size() : 0; }
  Slot& slot(std::uint64_t seq) noexcept { return slots[seq % slots.size()]; }

  mutable std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t head = 0;  // sequence number of the next item
  std::size_t receivers = 0;
  bool closed = false;
  Notifier notifier;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  // Empty: only to be assigned to or destroyed.
  BroadcastReceiver() = default;
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) {
    if (state_) attach();
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (state_) detach();
  }

  // Next item, Lagged, or Closed; waits while there is nothing. Cancellable.
  boost::asio::awaitable<RecvResult<T>> recv() {
    const auto state = state_;
    for (;;) {
      const auto key = state->notifier.epoch();
      auto result = poll(*state);
      if (!result.is_empty()) co_return std::move(result);
      co_await state->notifier.wait(key);
    }
  }

  // Completes once recv() would not wait (an item, a lag or the close is
  // there), taking nothing: safe to race against other waits.
  boost::asio::awaitable<void> ready() {
    const auto state = state_;
    for (;;) {
      const auto key = state->notifier.epoch();
      {
        std::lock_guard lock(state->mutex);
        if (next_ != state->head || state->closed) co_return;
      }
      co_await state->notifier.wait(key);
    }
  }

  // Next item, Lagged, Closed, or Empty; never waits.
  RecvResult<T> try_recv() { return poll(*state_); }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    bool first = false;
    {
      std::lock_guard lock(state_->mutex);
      next_ = state_->head;
      first = ++state_->receivers == 1;
    }
    // Only the first receiver can end a sender's wait_for_receiver().
    if (first) state_->notifier.notify_all();
  }

  // A copy is due to read everything its original still has to read.
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    for (auto seq = std::max(next_, state_->oldest()); seq < state_->head; ++seq)
      ++state_->slot(seq).remaining;
  }

  void detach() {
    std::vector<T> released;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    for (auto seq = std::max(next_, state_->oldest()); seq < state_->head; ++seq) {
      auto& slot = state_->slot(seq);
      if (--slot.remaining == 0) {
        released.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
  }

  RecvResult<T> poll(detail::BroadcastState<T>& state) {
    std::lock_guard lock(state.mutex);
    const auto oldest = state.oldest();
    if (next_ < oldest) {
      const auto skipped = oldest - next_;
      next_ = oldest;
      return Lagged{skipped};
    }
    if (next_ == state.head) {
      if (state.closed) return Closed{};
      return Empty{};
    }
    auto& slot = state.slot(next_++);
    if (--slot.remaining == 0) {
      // Last reader: move the item out instead of copying it.
      T value = std::move(*slot.value);
      slot.value.reset();
      return RecvResult<T>(std::move(value));
    }
    return RecvResult<T>(T(*slot.value));
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next item to read

  friend struct detail::WakeAccess;
};

template <class T>
class BroadcastSender {
 public:
  // Empty: only to be assigned to or destroyed.
  BroadcastSender() = default;

  // Stores the item for every current receiver and wakes them; returns how
  // many receivers are due to see it (0: the item was dropped).
  std::size_t send(T value) {
    auto& state = link_->state();
    std::optional<T> evicted;  // released outside the lock
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state.mutex);
      receivers = state.receivers;
      if (receivers == 0) return 0;
      auto& slot = state.slot(state.head);
      evicted.swap(slot.value);
      slot.value.emplace(std::move(value));
      slot.remaining = receivers;
      ++state.head;
    }
    state.notifier.notify_all();
    return receivers;
  }

  // A receiver that sees only items sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(link_->shared()); }

  std::size_t receiver_count() const {
    auto& state = link_->state();
    std::lock_guard lock(state.mutex);
    return state.receivers;
  }

  // Completes once a receiver exists (at once when one does): a producer
  // with nobody to tell can sleep until someone subscribes. Cancellable.
  boost::asio::awaitable<void> wait_for_receiver() const {
    const auto state = link_->shared();
    for (;;) {
      const auto key = state->notifier.epoch();
      {
        std::lock_guard lock(state->mutex);
        if (state->receivers != 0) co_return;
      }
      co_await state->notifier.wait(key);
    }
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);

  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : link_(std::make_shared<detail::SenderLink<detail::BroadcastState<T>>>(std::move(state))) {}

  std::shared_ptr<detail::SenderLink<detail::BroadcastState<T>>> link_;
};

// Throws std::invalid_argument when capacity is 0.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> receiver(state);
  return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace virelant::async
