#pragma once
// One value, sent at most once, from one sender to one receiver. Destroying
// the sender without sending closes the channel: the receiver gets nullopt.
// Both ends are move-only; empty (default-constructed or moved-from) ends may
// only be assigned to or destroyed.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shared/async/notifier.hpp"
#include "shared/async/recv_status.hpp"

namespace virelant::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_gone = false;
  Notifier notifier;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  // Empty: only to be assigned to or destroyed.
  OneshotSender() = default;
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->sender_done) return false;
      state_->value.emplace(std::move(value));
      state_->sender_done = true;
    }
    state_->notifier.notify_all();
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    // Whatever happens, the state is let go only after its lock is released.
    const auto state = std::exchange(state_, nullptr);
    bool closing = false;
    {
      std::lock_guard lock(state->mutex);
      closing = !state->sender_done;
      state->sender_done = true;
    }
    if (closing) state->notifier.notify_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  // Empty: only to be assigned to or destroyed.
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender went away without sending (or the
  // value was already taken). Cancellable: a cancelled recv leaves the value
  // in place for a later one.
  boost::asio::awaitable<std::optional<T>> recv() {
    const auto state = state_;
    for (;;) {
      const auto key = state->notifier.epoch();
      bool done = false;
      auto value = take(*state, done);
      if (done) co_return std::move(value);
      co_await state->notifier.wait(key);
    }
  }

  // Blocking form for plain threads; `status`, when given, tells a timeout
  // (TimedOut) from a sender that went away (Closed).
  std::optional<T> recv_blocking(std::chrono::milliseconds timeout, RecvStatus* status = nullptr) {
    const auto deadline = detail::deadline_after(timeout);
    for (;;) {
      const auto key = state_->notifier.epoch();
      bool done = false;
      auto value = take(*state_, done);
      if (done) {
        if (status) *status = value ? RecvStatus::Received : RecvStatus::Closed;
        return value;
      }
      if (!state_->notifier.wait_until(key, deadline)) {
        if (status) *status = RecvStatus::TimedOut;
        return std::nullopt;
      }
    }
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  static std::optional<T> take(detail::OneshotState<T>& state, bool& done) {
    std::lock_guard lock(state.mutex);
    done = state.sender_done;
    return done ? std::exchange(state.value, std::nullopt) : std::nullopt;
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  OneshotReceiver<T> receiver(state);
  return {OneshotSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace virelant::async
