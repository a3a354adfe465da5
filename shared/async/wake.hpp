#pragma once
// One task waiting on several sources at once: channels, watches, a stop
// signal, wake-ups and timers.
//
//   auto waker = std::make_shared<async::Waker>();
//   auto on_stop = waker->wake_on(stop_rx);        // a watch
//   auto on_control = waker->wake_on(control_rx);  // a channel
//   async::WakeTimer tick(executor, waker);        // a timer
//   tick.wake_at(next_tick);
//   for (;;) {
//     const Source source = co_await async::wait_any(*waker, [&]() -> std::optional<Source> {
//       if (stop_rx.borrow()) return Source::Stop;      // looked at first: wins a tie
//       if (tick.due(Clock::now())) return Source::Tick;
//       return std::nullopt;
//     });
//     ...
//   }
//
// The waker is an event count (notifier.hpp). Every source pokes it after it
// changes: a linked channel or watch directly from its producer's own notify
// (no relay task, no extra hand-off), a timer from its expiry, anything else
// by calling notify(). wait_any() reads the count, asks the caller's poll,
// which looks at the sources in its own order and says which one is ready,
// and only when none is waits for the count to move. A change that lands
// between the poll and the wait has moved the count already, so nothing is
// missed; a poke with nothing behind it (a closed link's last notify, a
// timer that fired for a deadline since moved) costs one more poll.
//
// The waiting task owns the sources' consuming ends and takes what poll()
// found itself; the waker only says "look again". Cancelling the awaiting
// task ends wait_any() with operation_aborted and takes nothing.
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shared/async/async_notify.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/channel.hpp"
#include "shared/async/notifier.hpp"
#include "shared/async/watch.hpp"

namespace virelant::async {

namespace detail {

struct WakeAccess {
  template <class T>
  static const Notifier& of(const WatchReceiver<T>& rx) {
    return rx.state_->notifier;
  }
  template <class T>
  static const Notifier& of(const BroadcastReceiver<T>& rx) {
    return rx.state_->notifier;
  }
  template <class T>
  static const Notifier& of(const ChannelReceiver<T>& rx) {
    return rx.state_->readable;
  }
  static const Notifier& of(const AsyncNotify& notify) { return notify.notifier(); }
};

}  // namespace detail

// Keeps a source linked to a waker; dropping it unlinks. Move-only.
using WakeLink = detail::Notifier::Forward;

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Snapshot to take before looking at the sources.
  std::uint64_t epoch() const noexcept { return notifier_.epoch(); }
  // For a source that is not linked: call after changing it.
  void notify() { notifier_.notify_all(); }
  // Completes once the count has moved from `seen`. Cancellable.
  boost::asio::awaitable<void> wait(std::uint64_t seen) const { return notifier_.wait(seen); }

  // Pokes this waker on every change of the source (a new value or item, and
  // the close) for as long as the link lives. The source's receiver must not
  // be empty; the link may outlive it and the waker.
  template <class T>
  [[nodiscard]] WakeLink wake_on(const WatchReceiver<T>& rx) const {
    return link(detail::WakeAccess::of(rx));
  }
  template <class T>
  [[nodiscard]] WakeLink wake_on(const BroadcastReceiver<T>& rx) const {
    return link(detail::WakeAccess::of(rx));
  }
  // An item arriving in an empty queue, or the last sender going.
  template <class T>
  [[nodiscard]] WakeLink wake_on(const ChannelReceiver<T>& rx) const {
    return link(detail::WakeAccess::of(rx));
  }
  // Every notify_one() and the close.
  [[nodiscard]] WakeLink wake_on(const AsyncNotify& notify) const {
    return link(detail::WakeAccess::of(notify));
  }

 private:
  WakeLink link(const detail::Notifier& source) const { return source.forward_to(notifier_); }

  detail::Notifier notifier_;
};

// The first ready source: `poll` returns an optional (of the caller's source
// type), empty while nothing is ready. It runs on the awaiting task, once per
// wake-up, and must not wait.
template <class Poll>
auto wait_any(const Waker& waker, Poll poll)
    -> boost::asio::awaitable<typename std::invoke_result_t<Poll&>::value_type> {
  for (;;) {
    const auto seen = waker.epoch();
    auto ready = poll();
    if (ready) co_return std::move(*ready);
    co_await waker.wait(seen);
  }
}

// A deadline as a source: pokes the waker once it has passed. due() is what
// a poll asks; wake_at() moves the deadline (the poke of an earlier one may
// still come, and then finds nothing due). One owner task; destroying it
// cancels the pending wait, whose handler then leaves the waker alone.
class WakeTimer {
 public:
  using Clock = std::chrono::steady_clock;

  WakeTimer(const boost::asio::any_io_executor& executor, std::shared_ptr<Waker> waker);
  ~WakeTimer();
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  void wake_at(Clock::time_point deadline);
  // Nothing due until the next wake_at().
  void disarm();
  bool due(Clock::time_point now) const { return armed_ && now >= deadline_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Clock::time_point deadline_{};
  bool armed_ = false;
};

}  // namespace virelant::async
