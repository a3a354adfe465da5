/*
 * Keeps what one Viewer wants from its image stream and pokes whoever waits on it. Preferences sit
 * behind mutex_, the reset flag is an atomic and the displayed generation goes through a watch
 * channel. Each change is stored or sent before the waker is notified, so a woken reader finds the
 * new value.
 */
#include "server/live/viewer_stream.hpp"

#include <algorithm>

namespace virelant::live {
namespace {

constexpr std::uint64_t kMaxRequestedDimension = 16384;

}  // namespace

ViewerStreamControl::ViewerStreamControl(std::uint8_t default_quality,
                                         std::shared_ptr<session::ConnectionWaker> waker)
    : displayed_tx_(async::watch_channel<std::uint64_t>(0).first),
      wake_tx_(async::watch_channel<std::uint64_t>(0).first),
      waker_(std::move(waker)) {
  prefs_.quality = default_quality;
}

media::ClientStreamPrefs ViewerStreamControl::prefs() const {
  std::lock_guard lock(mutex_);
  return prefs_;
}

media::ClientStreamPrefs ViewerStreamControl::update_prefs(std::optional<std::uint64_t> width,
                                                           std::optional<std::uint64_t> height,
                                                           std::optional<std::uint64_t> quality) {
  std::lock_guard lock(mutex_);
  const auto before = prefs_;
  // The limit applies in 64 bits, before the cast: 4294967297 becomes 16384 instead of wrapping to
  // 1. An absent member keeps its old value.
  if (width) prefs_.width = static_cast<std::uint32_t>(std::min(*width, kMaxRequestedDimension));
  if (height) prefs_.height = static_cast<std::uint32_t>(std::min(*height, kMaxRequestedDimension));
  if (quality)
    prefs_.quality = static_cast<std::uint8_t>(
        std::clamp<std::uint64_t>(*quality, media::kMinImageQuality, media::kMaxImageQuality));
  if (prefs_ != before) {
    // Runs under mutex_, which also guards wake_count_. Repeating the stored values sends nothing.
    wake_tx_.send(++wake_count_);
    if (waker_) waker_->notify();
  }
  return prefs_;
}

void ViewerStreamControl::request_reset() {
  reset_.store(true, std::memory_order_release);
  if (waker_) waker_->notify();
}

void ViewerStreamControl::publish_displayed(std::uint64_t generation) {
  displayed_tx_.send(generation);
  if (waker_) waker_->notify();
}

}  // namespace virelant::live
