#include "shared/async/work_gate.hpp"

#include <mutex>

#include "shared/async/async_mutex.hpp"
#include "shared/async/notifier.hpp"

namespace virelant::async {

// The line is first come, first served: whoever holds `line` is next in, and
// waits there until a place is free; the others queue for `line`.
struct WorkGate::Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::size_t running = 0;
  std::size_t waiting = 0;
  AsyncMutex line;
  detail::Notifier freed;
};

void WorkGate::Permit::release() {
  if (!shared_) return;
  auto shared = std::exchange(shared_, nullptr);
  {
    std::lock_guard lock(shared->mutex);
    --shared->running;
  }
  shared->freed.notify_all();
}

WorkGate::WorkGate(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

std::size_t WorkGate::capacity() const noexcept { return shared_->capacity; }

std::size_t WorkGate::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

std::size_t WorkGate::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

boost::asio::awaitable<WorkGate::Permit> WorkGate::enter() {
  const auto shared = shared_;
  struct Waiting {
    Shared& s;
    explicit Waiting(Shared& in) : s(in) {
      std::lock_guard lock(s.mutex);
      ++s.waiting;
    }
    ~Waiting() {
      std::lock_guard lock(s.mutex);
      --s.waiting;
    }
  } counted(*shared);
  // Leaving, admitted or cancelled, hands the head of the line on.
  const auto turn = co_await shared->line.lock();
  for (;;) {
    const auto key = shared->freed.epoch();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->running < shared->capacity) {
        ++shared->running;
        break;
      }
    }
    co_await shared->freed.wait(key);
  }
  co_return Permit(shared);
}

}  // namespace virelant::async
