#include "shared/async/notifier.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace virelant::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitRegistry;

// One pending asynchronous wait. Exactly one of notify, cancel and context
// shutdown claims it; only the claimer touches `resume`.
struct WaitOp {
  std::atomic<bool> claimed{false};
  std::move_only_function<void(error_code)> resume;  // posts the handler to its executor
  std::weak_ptr<NotifierImpl> owner;
  std::uint64_t id = 0;
  WaitRegistry* registry = nullptr;

  bool claim() noexcept { return !claimed.exchange(true, std::memory_order_acq_rel); }
};

struct ForwardTarget {
  std::uint64_t id = 0;
  std::weak_ptr<NotifierImpl> target;
};

struct NotifierImpl {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<std::uint64_t> epoch{0};
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<WaitOp>> waiters;
  // Replaced whole when a link comes or goes, so that a notify only copies
  // the pointer under the lock and calls the targets after it; null while
  // there is none.
  std::shared_ptr<const std::vector<ForwardTarget>> forwards;

  void detach(std::uint64_t id) {
    std::lock_guard lock(mutex);
    waiters.erase(id);
  }
};

namespace {

void detach_from_owner(WaitOp& op) {
  if (auto owner = op.owner.lock()) owner->detach(op.id);
}

}  // namespace

// Tracks every pending wait of one execution context, so that the waits (and
// the coroutine frames their handlers own) are destroyed when the context shuts
// down, as Asio does for its own operations.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  bool add(const std::shared_ptr<WaitOp>& op) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    ops_.emplace(op.get(), op);
    return true;
  }

  void remove(WaitOp* op) {
    std::lock_guard lock(mutex_);
    ops_.erase(op);
  }

 private:
  void shutdown() override {
    std::unordered_map<WaitOp*, std::shared_ptr<WaitOp>> ops;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      ops.swap(ops_);
    }
    for (auto& [raw, op] : ops) {
      if (!op->claim()) continue;
      detach_from_owner(*op);
      // Destroy the handler without running it; no lock is held here because
      // destroying a coroutine frame may run arbitrary destructors.
      auto dropped = std::exchange(op->resume, nullptr);
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<WaitOp*, std::shared_ptr<WaitOp>> ops_;
};

asio::execution_context::id WaitRegistry::id;

namespace {

// The executor that strands (however nested) hand their work to.
asio::any_io_executor beneath_strands(asio::any_io_executor ex) {
  while (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    // A copy first: assigning to `ex` destroys the strand it comes from.
    auto inner = strand->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

// Runs a claimed wait's handler (deferred to its own run time, see start_wait).
void complete(WaitOp& op, error_code ec) {
  if (op.registry != nullptr) op.registry->remove(&op);
  auto resume = std::exchange(op.resume, nullptr);
  if (resume) resume(ec);
}

// Installed in the awaiting operation's cancellation slot. It may outlive the
// wait (the slot is cleared lazily), so it only holds a weak reference and does
// nothing once the wait has been claimed by someone else.
struct CancelHandler {
  std::weak_ptr<WaitOp> op;

  void operator()(asio::cancellation_type_t type) {
    constexpr auto accepted =
        asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
    if ((type & accepted) == asio::cancellation_type::none) return;
    auto pending = op.lock();
    if (!pending || !pending->claim()) return;
    detach_from_owner(*pending);
    complete(*pending, asio::error::operation_aborted);
  }
};

template <class Handler>
void start_wait(const std::shared_ptr<NotifierImpl>& impl, std::uint64_t seen,
                const asio::any_io_executor& fallback, Handler handler) {
  auto ex = asio::get_associated_executor(handler, fallback);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto& registry = asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));

  auto op = std::make_shared<WaitOp>();
  // Deferred beneath the waiter's strands: woken from a handler of its own
  // run time, the waiter runs on that thread once the handler returns, not
  // on another thread woken for it; woken from any other thread it is posted
  // as usual. Deferred to a strand instead, a wait woken while that strand
  // runs (a connection's receiver waking its sender) would make the strand
  // hand itself to the run time as new work once the running handler ends,
  // which wakes another thread. It enters its strands afterwards, on the
  // thread it runs on.
  op->resume = [h = std::move(handler), ex,
                work = asio::prefer(beneath_strands(ex), asio::execution::outstanding_work.tracked)](
                   error_code ec) mutable {
    asio::defer(work, [h = std::move(h), ex = std::move(ex), ec]() mutable {
      asio::dispatch(ex, asio::append(std::move(h), ec));
    });
  };

  if (slot.is_connected()) slot.template emplace<CancelHandler>(std::weak_ptr<WaitOp>(op));

  std::unique_lock lock(impl->mutex);
  if (impl->epoch.load(std::memory_order_relaxed) != seen) {
    lock.unlock();
    op->claim();
    complete(*op, {});
    return;
  }
  op->owner = impl;
  op->id = ++impl->next_id;
  op->registry = &registry;
  // Registry before the waiter list: a notify can then never leave a stale
  // entry in the registry (see WaitRegistry::remove in complete()).
  if (!registry.add(op)) {
    lock.unlock();
    op->registry = nullptr;
    op->claim();
    complete(*op, asio::error::operation_aborted);
    return;
  }
  impl->waiters.emplace(op->id, op);
}

}  // namespace

Notifier::Notifier() : impl_(std::make_shared<NotifierImpl>()) {}

Notifier::~Notifier() = default;

std::uint64_t Notifier::epoch() const noexcept { return impl_->epoch.load(std::memory_order_acquire); }

namespace {

void notify_impl(NotifierImpl& impl) {
  std::map<std::uint64_t, std::shared_ptr<WaitOp>> woken;
  std::shared_ptr<const std::vector<ForwardTarget>> forwards;
  {
    std::lock_guard lock(impl.mutex);
    impl.epoch.fetch_add(1, std::memory_order_release);
    woken.swap(impl.waiters);
    forwards = impl.forwards;
  }
  impl.cv.notify_all();
  for (auto& [id, op] : woken) {
    if (op->claim()) complete(*op, {});
  }
  if (!forwards) return;
  for (const auto& forward : *forwards) {
    if (auto target = forward.target.lock()) notify_impl(*target);
  }
}

}  // namespace

void Notifier::notify_all() { notify_impl(*impl_); }

Notifier::Forward Notifier::forward_to(const Notifier& target) const {
  std::lock_guard lock(impl_->mutex);
  auto next = impl_->forwards ? std::make_shared<std::vector<ForwardTarget>>(*impl_->forwards)
                              : std::make_shared<std::vector<ForwardTarget>>();
  const auto id = ++impl_->next_id;
  next->push_back(ForwardTarget{id, target.impl_});
  impl_->forwards = std::move(next);
  return Forward(impl_, id);
}

Notifier::Forward::Forward(Forward&& other) noexcept
    : source_(std::move(other.source_)), id_(std::exchange(other.id_, 0)) {}

Notifier::Forward& Notifier::Forward::operator=(Forward&& other) noexcept {
  if (this != &other) {
    release();
    source_ = std::move(other.source_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Notifier::Forward::~Forward() { release(); }

void Notifier::Forward::release() {
  const auto source = std::exchange(source_, {}).lock();
  if (!source) return;
  std::shared_ptr<const std::vector<ForwardTarget>> dropped;  // released outside the lock
  std::lock_guard lock(source->mutex);
  if (!source->forwards) return;
  auto next = std::make_shared<std::vector<ForwardTarget>>();
  for (const auto& forward : *source->forwards) {
    if (forward.id != id_) next->push_back(forward);
  }
  dropped = std::exchange(source->forwards, next->empty() ? nullptr : std::move(next));
}

asio::awaitable<void> Notifier::wait(std::uint64_t seen) const {
  auto impl = impl_;
  if (impl->epoch.load(std::memory_order_acquire) != seen) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such temporaries twice.
  auto initiation = [impl, seen, ex](auto handler) { start_wait(impl, seen, ex, std::move(handler)); };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                   asio::use_awaitable);
  co_await std::move(op);
}

bool Notifier::wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_until(lock, deadline,
                              [&] { return impl_->epoch.load(std::memory_order_relaxed) != seen; });
}

std::size_t Notifier::waiter_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->waiters.size();
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  if (timeout >= room) return std::chrono::steady_clock::time_point::max();
  return now + timeout;
}

}  // namespace virelant::async::detail
