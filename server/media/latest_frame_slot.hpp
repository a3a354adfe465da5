#pragma once
// The one-frame hand-off between a capture back end (producer, any thread)
// and the capture supervisor (the single consumer). A frame that replaces one
// still waiting absorbs its damage, so a slow consumer loses no change.
//
// Threads: publish comes from one producer at a time (the back end's capture
// thread or callback queue); try_take, latest_frame and clear_pending from
// one consumer at a time (the supervisor's task, on either run-time thread).
// Debug builds check both. close and the wake-up link: any thread.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "server/media/captured_frame.hpp"
#include "shared/async/async_notify.hpp"
#include "shared/async/wake.hpp"
#include "shared/base/thread_checks.hpp"

namespace virelant::media {

class LatestFrameSlot {
 public:
  explicit LatestFrameSlot(std::shared_ptr<CaptureBackendStats> stats);
  LatestFrameSlot(const LatestFrameSlot&) = delete;
  LatestFrameSlot& operator=(const LatestFrameSlot&) = delete;

  const std::shared_ptr<CaptureBackendStats>& stats() const { return stats_; }

  void publish(CapturedFrame frame);
  // Drops the waiting frame (before a back end restarts on another display).
  void clear_pending();
  // Waits for and takes the newest frame; nothing once closed and empty.
  boost::asio::awaitable<std::optional<std::shared_ptr<const CapturedFrame>>> latest_frame();
  void close();

  // Takes the waiting frame without waiting.
  std::optional<std::shared_ptr<const CapturedFrame>> try_take();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  // Pokes `waker` on every publish and on the close, for as long as the link
  // lives: for a consumer that waits on several sources at once
  // (async::wait_any) and takes frames with try_take().
  [[nodiscard]] async::WakeLink wake_on_change(const async::Waker& waker) const {
    return waker.wake_on(notify_);
  }

 private:
  std::shared_ptr<CaptureBackendStats> stats_;
  [[no_unique_address]] base::OverlapChecker producer_;
  [[no_unique_address]] base::OverlapChecker consumer_;
  std::mutex mutex_;
  std::optional<std::shared_ptr<const CapturedFrame>> pending_;
  async::AsyncNotify notify_;
  std::atomic<bool> closed_{false};
};

}  // namespace virelant::media
