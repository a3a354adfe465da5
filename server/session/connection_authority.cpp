/*
 * Turns the withdrawal of one connection's authority into flags, an input cleanup request and
 * wake-ups. revoke_with_scope sets the flags under the transition lock, the same one lock_if_live
 * hands out for a running step, so the two exclude each other. invalidate_role_work does not take
 * that lock and advances a counter that role work can be compared against. The slots mutex is let
 * go before the input side or the waker is called.
 */
#include "server/session/connection_authority.hpp"

namespace virelant::session {

ConnectionAuthority::ConnectionAuthority(std::uint64_t connection_id) : connection_id_(connection_id) {
  auto channel = async::watch_channel<bool>(false);
  revocation_tx_ = std::move(channel.first);
}

void ConnectionAuthority::mark_revoked_locked(bool wide) {
  // Stored before revoked_, so a reader that sees is_revoked() and then asks is_superseded() also
  // sees the wide mark. A narrow revocation leaves an earlier wide mark standing.
  if (wide) superseded_.store(true, std::memory_order_release);
  revoked_.store(true, std::memory_order_release);
  std::shared_ptr<InputReleaser> input;
  {
    std::lock_guard lock(slots_mutex_);
    input = input_binding_.lock();
  }
  if (input) input->request_cleanup(connection_id_);
  wake_all();
}

void ConnectionAuthority::wake_all() {
  revocation_tx_.send(true);
  std::shared_ptr<ConnectionWaker> waker;
  {
    std::lock_guard lock(slots_mutex_);
    waker = sender_waker_;
  }
  if (waker) waker->notify();
}

void ConnectionAuthority::revoke_with_scope(bool wide) {
  // A poisoned transition lock is taken all the same; the guard poisons it
  // again should this thread fail meanwhile.
  auto guard = transition_lock_.lock();
  mark_revoked_locked(wide);
}

void ConnectionAuthority::invalidate_role_work() {
  role_work_generation_.fetch_add(1, std::memory_order_seq_cst);
  std::shared_ptr<InputReleaser> input;
  {
    std::lock_guard lock(slots_mutex_);
    input = input_binding_.lock();
  }
  if (input) input->request_cleanup(connection_id_);
}

void ConnectionAuthority::bind_input(std::weak_ptr<InputReleaser> input) {
  std::lock_guard lock(slots_mutex_);
  if (input_bound_) return;
  input_bound_ = true;
  input_binding_ = std::move(input);
}

void ConnectionAuthority::set_sender_waker(std::shared_ptr<ConnectionWaker> waker) {
  {
    std::lock_guard lock(slots_mutex_);
    sender_waker_ = waker;
  }
  // A revocation that came first must not be missed by the new waiter.
  if (waker && is_revoked()) waker->notify();
}

std::optional<async::PoisonGuard<char>> ConnectionAuthority::lock_if_live() {
  auto guard = transition_lock_.lock();
  if (guard.was_poisoned()) {
    mark_revoked_locked(false);
    transition_lock_.clear_poison();
    return std::nullopt;
  }
  // Tested with the lock already held: revoke_with_scope needs the same lock, so the answer holds
  // for as long as the caller keeps the guard.
  if (is_revoked()) return std::nullopt;
  return std::optional<async::PoisonGuard<char>>(std::move(guard));
}

}  // namespace virelant::session
