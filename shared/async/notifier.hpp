#pragma once
// The wake-up mechanism under every channel of this folder: an event count.
//
// A waiter reads epoch() BEFORE it looks at the channel's state under the
// channel's own lock; when the state does not let it proceed it waits for the
// epoch to move past the value it read. A producer changes the state, then
// calls notify_all(), which bumps the epoch and wakes everyone. A change that
// lands between the check and the wait has already moved the epoch, so the
// wait completes at once: no lost wake-ups, and channels keep their own locks.
//
// Asynchronous waits are cancellable (per-operation cancellation: a cancelled
// wait is removed at once and the awaiting coroutine gets operation_aborted),
// keep their executor's work count up while pending like any Asio operation,
// and are destroyed with their execution context when it shuts down.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace virelant::async::detail {

struct NotifierImpl;
// Lets a waker (wake.hpp) reach the notifier beneath a channel's receiver.
struct WakeAccess;

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Snapshot to take before checking the guarded state.
  std::uint64_t epoch() const noexcept;

  // Bumps the epoch and wakes every waiter, asynchronous and blocking.
  void notify_all();

  // Completes once the epoch differs from `seen` (at once when it already
  // does). Throws boost::system::system_error(operation_aborted) when the
  // awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait(std::uint64_t seen) const;

  // Blocking form for plain threads; false when the deadline passed first.
  bool wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

  // Pending asynchronous waits (for tests and diagnostics).
  std::size_t waiter_count() const;

  // Makes every notify_all() of this notifier notify `target` too, after this
  // one's own waiters, for as long as the returned link lives. Adding and
  // dropping a link allocates; a notify does not. Either side may go first.
  // No cycles: a notifier must not end up forwarding to itself.
  class Forward;
  Forward forward_to(const Notifier& target) const;

 private:
  std::shared_ptr<NotifierImpl> impl_;
};

class Notifier::Forward {
 public:
  Forward() = default;
  Forward(Forward&& other) noexcept;
  Forward& operator=(Forward&& other) noexcept;
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;
  ~Forward();

 private:
  friend class Notifier;
  Forward(std::weak_ptr<NotifierImpl> source, std::uint64_t id) : source_(std::move(source)), id_(id) {}
  void release();

  std::weak_ptr<NotifierImpl> source_;
  std::uint64_t id_ = 0;
};

// Deadline for a blocking wait of `timeout`, saturating instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout);

}  // namespace virelant::async::detail
