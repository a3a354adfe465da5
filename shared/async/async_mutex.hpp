#pragma once
// An asynchronous mutex without data: one holder at a time, waiters served
// first come, first served. The guard is owned and movable, so a coroutine
// can take the lock and hand it to a plain thread, which releases it there.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "shared/async/notifier.hpp"

namespace virelant::async {

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    // Releases now (as the destructor would).
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<void> state) : state_(std::move(state)) {}
    std::shared_ptr<void> state_;
  };

  AsyncMutex();

  // Waits for the lock. Cancellable: a cancelled waiter gives up its turn.
  boost::asio::awaitable<Guard> lock();
  // The lock when nobody holds it or waits for it.
  Guard try_lock();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace virelant::async
