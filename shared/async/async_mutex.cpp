#include "shared/async/async_mutex.hpp"

#include <exception>

namespace virelant::async {

// Tickets: each waiter draws the next one and holds the lock while `serving`
// equals it. A waiter that gives up leaves its ticket in `abandoned`, which
// the release skips.
struct AsyncMutex::Shared {
  std::mutex mutex;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  std::set<std::uint64_t> abandoned;
  detail::Notifier notifier;

  void advance() {
    {
      std::lock_guard lock(mutex);
      ++serving;
      while (abandoned.erase(serving) > 0) ++serving;
    }
    notifier.notify_all();
  }
};

void AsyncMutex::Guard::release() {
  if (!state_) return;
  auto shared = std::static_pointer_cast<AsyncMutex::Shared>(std::exchange(state_, nullptr));
  shared->advance();
}

AsyncMutex::AsyncMutex() : shared_(std::make_shared<Shared>()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  const auto shared = shared_;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(shared->mutex);
    ticket = shared->next_ticket++;
  }
  for (;;) {
    const auto key = shared->notifier.epoch();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->serving == ticket) co_return Guard(shared);
    }
    std::exception_ptr failure;
    try {
      co_await shared->notifier.wait(key);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      bool granted = false;
      {
        std::lock_guard lock(shared->mutex);
        granted = shared->serving == ticket;
        if (!granted) shared->abandoned.insert(ticket);
      }
      // Our turn came as we gave up: pass it on.
      if (granted) shared->advance();
      std::rethrow_exception(failure);
    }
  }
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->serving != shared_->next_ticket) return Guard();
  ++shared_->next_ticket;
  return Guard(shared_);
}

}  // namespace virelant::async
