/*
 * Keeps the menu items behind a mutex and refreshes two of them from the agent's state. A
 * coroutine loop computes a status, hands it to the model when there is one, and sleeps; the model
 * drops repeats and tells its listener of real changes. A computation gives no status when the
 * lifecycle is locked or moved on meanwhile, so the menu keeps its last line. The loop's owner
 * cancels it on the loop's own strand and waits for it through a future.
 */
#include "apps/desktop/shell/tray_model.hpp"

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "apps/desktop/supervision/readiness.hpp"
#include "apps/desktop/supervision/status.hpp"

namespace virelant::desktop_shell {

// The order matters: apply() reaches the status line as items_[1] and Stop as items_[2].
TrayModel::TrayModel()
    : items_{
          {std::string(kOpenId), "Open Virelant", true},
          {std::string(kStatusId), std::string(kStatusPrefix) + "Checking…", false},
          {std::string(kStopId), "Stop Remote Access", false},
          {std::string(kQuitId), "Quit Virelant", true},
          {std::string(kAppMenuQuitId), "Quit Virelant", true},
      } {}

std::vector<MenuItem> TrayModel::snapshot() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void TrayModel::set_on_change(std::function<void(const MenuItem&, const MenuItem&)> on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
}

bool TrayModel::apply(const TrayStatus& status) {
  std::function<void(const MenuItem&, const MenuItem&)> notify;
  MenuItem line;
  MenuItem stop;
  {
    std::lock_guard lock(mutex_);
    // applied_ is empty at first, so the first status always counts as a change.
    if (applied_ == status) return false;
    applied_ = status;
    items_[1].label = std::string(kStatusPrefix) + status.word;
    items_[2].enabled = status.stop_enabled;
    // The callback and both items are copied under the lock and used after it. A listener that
    // calls snapshot() would otherwise deadlock on the mutex, which is not recursive.
    notify = on_change_;
    line = items_[1];
    stop = items_[2];
  }
  if (notify) notify(line, stop);
  return true;
}

boost::asio::awaitable<std::optional<TrayStatus>> compute_tray_status(supervision::ServerProcessState& s) {
  using discovery::is_not_ready_yet;
  using supervision::ListenerVerification;
  // Checked before the lock, so that quitting shows even while a lifecycle step holds it.
  if (s.quitting.load()) co_return TrayStatus{"Quitting…", false};
  auto lifecycle = s.lifecycle_lock.try_lock();
  if (!lifecycle.owns_lock()) co_return std::nullopt;  // a start, stop or attach is under way
  if (s.logout_in_progress.load()) co_return TrayStatus{"Unavailable", false};

  co_await s.reap_if_exited();
  bool owns = false;
  {
    // The child and the launch are each read under their own mutex, held only for its block.
    auto child = co_await s.child.mutex.lock();
    owns = s.child.value != nullptr;
  }
  std::optional<supervision::ManagedAgentLaunch> launch;
  {
    auto held = co_await s.launch.mutex.lock();
    launch = s.launch.value;
  }
  const bool starting = s.state.get() == "starting";
  // The generation is read while the lifecycle is still held, then the lock is let go so that a
  // start or stop need not wait for the discovery or probe. The check at the end compares against
  // this number.
  const std::uint64_t generation = s.lifecycle_generation.load();
  lifecycle.release();

  TrayStatus status;
  if (!launch) {
    if (owns) {
      status = {"Unavailable", true};
    } else if (starting) {
      status = {"Starting", true};
    } else {
      // A failed discovery gives Unavailable, a found agent Running and an empty result Stopped.
      // Stop stays disabled, as no child is owned here.
      const auto found = co_await supervision::discover_external_agent(s);
      status = {!found ? "Unavailable" : *found ? "Running" : "Stopped", false};
    }
  } else {
    const auto probed = co_await supervision::probe_managed_listener(s, *launch);
    status.stop_enabled = owns;
    if (probed) {
      status.word = "Running";
    } else if (is_not_ready_yet(probed.error())) {
      // Not ready yet reads as Starting until a listener verification has failed; after that the
      // same answer reads as Unavailable.
      const bool failed_before = s.listener_verification.get().kind == ListenerVerification::Kind::Failed;
      status.word = failed_before ? "Unavailable" : "Starting";
    } else {
      status.word = "Unavailable";
    }
  }
  // Never publish a status computed across a lifecycle change.
  if (s.lifecycle_generation.load() != generation || s.logout_in_progress.load() || s.quitting.load())
    co_return std::nullopt;
  co_return status;
}

boost::asio::awaitable<void> run_tray_status_loop(supervision::ServerProcessState& s, TrayModel& model) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    if (const auto status = co_await compute_tray_status(s)) model.apply(*status);
    // The wait starts once the tick is done, so a slow tick delays the next one and never overlaps
    // it.
    timer.expires_after(std::chrono::seconds(3));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

TrayStatusLoop::TrayStatusLoop(boost::asio::any_io_executor runtime, supervision::ServerProcessState& s,
                               TrayModel& model)
    : strand_(boost::asio::make_strand(std::move(runtime))) {
  // On a strand, so that the cancellation never races the loop itself.
  done_ = boost::asio::co_spawn(*strand_, run_tray_status_loop(s, model),
                                boost::asio::bind_cancellation_slot(signal_.slot(), boost::asio::use_future));
}

// Once the loop has been collected, done_ is no longer valid and further calls return true at
// once. After a timeout it stays valid, so stop() can be called again.
bool TrayStatusLoop::stop(std::optional<std::chrono::milliseconds> limit) {
  if (!done_.valid()) return true;
  boost::asio::post(*strand_, [this] { signal_.emit(boost::asio::cancellation_type::terminal); });
  if (limit && done_.wait_for(*limit) != std::future_status::ready) return false;
  try {
    done_.get();
  } catch (...) {
    // The loop ends by its cancellation.
  }
  // The strand belongs to a service of the run time, and the handler the
  // loop left on the signal holds a copy of it.
  signal_.slot().clear();
  strand_.reset();
  return true;
}

}  // namespace virelant::desktop_shell
