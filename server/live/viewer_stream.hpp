#pragma once
// What a connection's receiver and sender share about the image stream:
// the requested preferences, the reset flag, the Viewer's displayed
// generation and the wake signal. Every change notifies the sender's waker.
// Written by the connection's receiver task, read by its sender task; any
// thread may call it (a mutex and atomics).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "server/media/stream_prefs.hpp"
#include "server/session/connection_authority.hpp"
#include "shared/async/watch.hpp"

namespace virelant::live {

class ViewerStreamControl {
 public:
  ViewerStreamControl(std::uint8_t default_quality, std::shared_ptr<session::ConnectionWaker> waker);

  media::ClientStreamPrefs prefs() const;

  // Stores the given members (width and height at most 16384, quality
  // clamped to 65..85) and wakes the sender when a stored value changed.
  // Answers the stored preferences.
  media::ClientStreamPrefs update_prefs(std::optional<std::uint64_t> width,
                                        std::optional<std::uint64_t> height,
                                        std::optional<std::uint64_t> quality);

  // Set by "image_update_reset"; the sender takes it with one swap.
  void request_reset();
  bool take_reset() { return reset_.exchange(false, std::memory_order_acq_rel); }
  bool reset_pending() const { return reset_.load(std::memory_order_acquire); }
  // "image_update_reset" messages received, counted while performance
  // metrics are on; the sender copies it into its report figures.
  void count_reset_request() { reset_requests_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t reset_requests() const { return reset_requests_.load(std::memory_order_relaxed); }

  // The generation the Viewer reports as displayed.
  void publish_displayed(std::uint64_t generation);
  async::WatchReceiver<std::uint64_t> subscribe_displayed() const { return displayed_tx_.subscribe(); }

  // Wake watch: poked when the preferences change.
  async::WatchReceiver<std::uint64_t> subscribe_wake() const { return wake_tx_.subscribe(); }

  const std::shared_ptr<session::ConnectionWaker>& waker() const { return waker_; }

 private:
  mutable std::mutex mutex_;
  media::ClientStreamPrefs prefs_;
  std::atomic<bool> reset_{false};
  std::atomic<std::uint64_t> reset_requests_{0};
  async::WatchSender<std::uint64_t> displayed_tx_;
  async::WatchSender<std::uint64_t> wake_tx_;
  std::uint64_t wake_count_ = 0;
  std::shared_ptr<session::ConnectionWaker> waker_;
};

}  // namespace virelant::live
