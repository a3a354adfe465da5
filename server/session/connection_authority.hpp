#pragma once
// The live authority of one Viewer connection, shared by everything that
// works on the connection's behalf. Revoking it stops all such work at once;
// invalidating its role work stops work authorised for a role the connection
// no longer holds. Lock order: roster lock, sessions table, transition_lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "shared/async/notifier.hpp"
#include "shared/async/poison_mutex.hpp"
#include "shared/async/wake.hpp"
#include "shared/async/watch.hpp"

namespace virelant::session {

// What revocation asks of the input side: release everything a connection
// still holds. Only starts background work; takes none of the live locks.
class InputReleaser {
 public:
  virtual ~InputReleaser() = default;
  virtual void request_cleanup(std::uint64_t connection_id) = 0;
};

// One per connection: wakes the connection's sender, whose every source pokes
// it after changing (async::wait_any).
using ConnectionWaker = async::Waker;

class ConnectionAuthority {
 public:
  explicit ConnectionAuthority(std::uint64_t connection_id);
  static std::shared_ptr<ConnectionAuthority> create(std::uint64_t connection_id) {
    return std::make_shared<ConnectionAuthority>(connection_id);
  }

  std::uint64_t connection_id() const noexcept { return connection_id_; }
  bool is_revoked() const noexcept { return revoked_.load(std::memory_order_acquire); }
  bool is_superseded() const noexcept { return superseded_.load(std::memory_order_acquire); }
  std::uint64_t role_work_generation() const noexcept { return role_work_generation_.load(); }

  // Wide: the connection was replaced (or the roster quarantined); its
  // socket closes with 4002 instead of 4001. Waits for a running authorised
  // step; none runs or starts afterwards.
  void revoke_with_scope(bool wide);
  void invalidate_role_work();
  // Binds once; later calls are ignored.
  void bind_input(std::weak_ptr<InputReleaser> input);
  // The waker of the connection's sender, woken by revocation.
  void set_sender_waker(std::shared_ptr<ConnectionWaker> waker);

  // A receiver of the revocation signal (true once revoked).
  async::WatchReceiver<bool> subscribe_revocation() const { return revocation_tx_.subscribe(); }

  // Runs one bounded step while the authority is live: the step's result
  // (true for a void step), or nothing (false) once revoked.
  template <class F>
  auto with_live(F&& step) {
    using R = std::invoke_result_t<F&>;
    auto guard = lock_if_live();
    if constexpr (std::is_void_v<R>) {
      if (!guard) return false;
      step();
      return true;
    } else {
      if (!guard) return std::optional<R>();
      return std::optional<R>(step());
    }
  }

  // The transition lock, for the authorised sender. A poisoned lock counts
  // as revocation: the authority is marked revoked and the lock cleared.
  // Returns the guard only while live.
  std::optional<async::PoisonGuard<char>> lock_if_live();

 private:
  void mark_revoked_locked(bool wide);
  void wake_all();

  async::WatchSender<bool> revocation_tx_;
  std::uint64_t connection_id_;
  async::PoisonMutex<char> transition_lock_;
  std::atomic<std::uint64_t> role_work_generation_{0};
  std::mutex slots_mutex_;
  std::weak_ptr<InputReleaser> input_binding_;
  bool input_bound_ = false;
  std::shared_ptr<ConnectionWaker> sender_waker_;
  std::atomic<bool> revoked_{false};
  std::atomic<bool> superseded_{false};
};

}  // namespace virelant::session
