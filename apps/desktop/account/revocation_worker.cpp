// The pending-revocation worker: one task that revokes queued sessions with
// back-off, pulled forward (at most once per 5 s and once between two
// successful passes) by the wake-up signal and by every publication of the
// connectivity monitor.
#include <unistd.h>

#include <algorithm>

#include "apps/desktop/account/desktop_login_state.hpp"

namespace virelant::desktop_login {
namespace pending_revocation {
namespace {

using Clock = std::chrono::steady_clock;

// One queued token revoked (rotating through them so that one the service
// keeps refusing cannot block the others).
boost::asio::awaitable<PassResult> cleanup_one(const AccountClient& client, DesktopAccountState& account,
                                               std::uint64_t& cursor) {
  // Three cases are kept apart: a failed read backs off, a missing or empty item is Idle, and text
  // goes on to be parsed.
  auto stored = account.read(kPendingRevocationItem);
  if (!stored) co_return PassResult::Failure;
  if (!*stored || (*stored)->empty()) co_return PassResult::Idle;
  // `tokens` holds views into this text, so it must stay alive and unchanged until the end of the
  // pass.
  const base::ZeroizingString text = std::move(**stored);
  if (text.size() > kQueueLimit) co_return PassResult::Failure;
  std::vector<std::string_view> tokens;
  for (const auto line : queue_lines(text.view())) {
    if (canonical_secret(line)) tokens.push_back(line);
  }
  // Text without one canonical line counts as Failure, not Idle, because the item is still there
  // and has not been dealt with.
  if (tokens.empty()) co_return PassResult::Failure;
  // The cursor outlives the pass while the queue may have shrunk: cursor 4 with 3 tokens left
  // becomes 1.
  cursor %= tokens.size();
  const base::ZeroizingString token(tokens[cursor]);
  const bool revoked = co_await client.revoke(token.view());
  if (!revoked) {
    // Only a refusal moves the cursor, wrapping at the end: with 3 tokens, 2 goes to 0. After a
    // success it stays, since the removal already changes which token sits at that index.
    cursor = (cursor + 1) % tokens.size();
    co_return PassResult::Failure;
  }
  const base::ZeroizingString others = queue_without(text.view(), token.view());
  if (!account.store_queue(others)) co_return PassResult::Failure;
  co_return others.empty() ? PassResult::Idle : PassResult::MoreQueued;
}

// A failure of the random source gives 0, which merely selects the shortest delay of the current
// step.
std::uint16_t jitter() {
  std::uint16_t value = 0;
  if (::getentropy(&value, sizeof value) != 0) return 0;
  return value;
}

// The client is held by value and the rest through shared pointers, so the task does not depend on
// the lifetime of the DesktopLoginState that started it. `next` starts at the current time, so the
// first pass runs at once.
boost::asio::awaitable<void> run(AccountClient client, std::shared_ptr<DesktopAccountState> account,
                                 std::shared_ptr<std::atomic<bool>> closed) {
  auto next = Clock::now();
  // Back-off step in seconds. Repeated failures use 5, 10, 20, 40 and then 60; Idle and MoreQueued
  // return it to 5.
  std::uint64_t step = 5;
  bool early_flag = false;
  std::optional<Clock::time_point> last_early;
  std::uint64_t cursor = 0;
  while (!closed->load()) {
    auto now = Clock::now();
    if (now >= next) {
      const PassResult result = co_await attempt(client, *account, cursor);
      // Read again because the pass may have spent a long time on requests; the delays count from
      // its end.
      now = Clock::now();
      switch (result) {
        case PassResult::Idle:
          next = now + std::chrono::seconds(60);
          step = 5;
          early_flag = false;
          break;
        case PassResult::MoreQueued:
          next = now + std::chrono::seconds(1);
          step = 5;
          early_flag = false;
          break;
        // Busy says nothing about the service, so neither the back-off step nor the early-pull
        // mark changes.
        case PassResult::Busy:
          next = now + std::chrono::seconds(1);
          break;
        case PassResult::Failure:
          next = now + failure_delay(step, jitter());
          step = std::min<std::uint64_t>(step * 2, 60);
          break;
      }
      continue;
    }
    const bool woken = co_await account->wake.wait_for(next - now);
    if (closed->load()) break;
    if (!woken) continue;
    now = Clock::now();
    // With a pass due in 4.5 s, a wake-up after 1 s moves it to 2 s. If that pass fails,
    // early_flag stays set and further wake-ups cannot shorten the back-off. The min keeps a pass
    // that is due sooner from being postponed.
    if (next > now && !early_flag && (!last_early || now - *last_early >= std::chrono::seconds(5))) {
      last_early = now;
      early_flag = true;
      next = std::min(next, now + std::chrono::seconds(1));
    }
  }
}

// Every publication of the monitor is a wake-up; its value is never read.
boost::asio::awaitable<void> forward(async::WatchReceiver<std::uint8_t> connectivity,
                                     std::shared_ptr<DesktopAccountState> account,
                                     std::shared_ptr<std::atomic<bool>> closed) {
  for (;;) {
    const bool changed = co_await connectivity.changed();
    if (!changed) break;
    account->wake.notify_one();
  }
  // The monitor has ended. The flag is stored before the notification so that a worker woken by it
  // finds the flag set and leaves its loop.
  closed->store(true);
  account->wake.notify_one();
}

}  // namespace

// Four fifths of the step are fixed and up to one fifth is jitter. For step 5 and jitter 2500 that
// is 4000 + 2500 % 1001 = 4498 ms; the result never exceeds the full step.
std::chrono::milliseconds failure_delay(std::uint64_t step_seconds, std::uint16_t jitter_bytes) {
  return std::chrono::milliseconds(800 * step_seconds + jitter_bytes % (200 * step_seconds + 1));
}

// Gives way to a sign-in or sign-out that holds the operation lock. Aborted tokens are flushed
// before the queue is read, and any that remain turn an Idle result into Failure, so they are
// retried after a back-off and not after the idle minute.
boost::asio::awaitable<PassResult> attempt(const AccountClient& client, DesktopAccountState& account,
                                           std::uint64_t& cursor) {
  auto guard = account.operation_lock.try_lock();
  if (!guard.owns_lock()) co_return PassResult::Busy;
  const bool remaining = co_await account.flush_aborted();
  const PassResult result = co_await cleanup_one(client, account, cursor);
  guard.release();
  if (result == PassResult::Failure || (result == PassResult::Idle && remaining))
    co_return PassResult::Failure;
  co_return result;
}

}  // namespace pending_revocation

void DesktopLoginState::start_pending_revocation_worker(boost::asio::any_io_executor runtime,
                                                        async::WatchReceiver<std::uint8_t> connectivity) {
  std::lock_guard lock(mutex_);
  // A second call is a no-op while the handles are held, and without a client there is no service
  // to revoke at.
  if (worker_ || !client_) return;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  worker_ = async::spawn(runtime, pending_revocation::run(*client_, account_, closed), "pending-revocation");
  forwarder_ = async::spawn(runtime, pending_revocation::forward(std::move(connectivity), account_, closed),
                            "pending-revocation-wake");
}

boost::asio::awaitable<void> DesktopLoginState::stop_pending_revocation_worker() {
  std::optional<async::TaskHandle> worker;
  std::optional<async::TaskHandle> forwarder;
  {
    // The handles are taken out under the mutex but awaited outside it, as a std::lock_guard must
    // not be held across a suspension. Start sets both together, so checking `worker` covers
    // `forwarder` too.
    std::lock_guard lock(mutex_);
    worker = std::exchange(worker_, std::nullopt);
    forwarder = std::exchange(forwarder_, std::nullopt);
  }
  if (!worker) co_return;
  worker->abort();
  forwarder->abort();
  (void)co_await worker->join();
  (void)co_await forwarder->join();
}

}  // namespace virelant::desktop_login
