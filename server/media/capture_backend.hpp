#pragma once
// The interface every screen capture back end implements, and the status
// record it shares with its capture thread or callbacks.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/media/latest_frame_slot.hpp"

namespace virelant::media {

struct CaptureBackendStatus {
  std::optional<std::string> last_error;
  std::string_view pixel_format;  // "BGRA" or "jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool running = false;
};

// The status behind its mutex, shared by reference count.
class SharedCaptureStatus {
 public:
  explicit SharedCaptureStatus(std::string_view pixel_format) { value_.pixel_format = pixel_format; }
  CaptureBackendStatus get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mutex_);
    f(value_);
  }

 private:
  mutable std::mutex mutex_;
  CaptureBackendStatus value_;
};

// Stores `error` as the last error; nothing else changes.
void set_status_error(SharedCaptureStatus& status, std::string_view error);

using VoidResult = std::expected<void, std::string>;

// Threads: the back end lives in the capture supervisor's task (back-end
// selection starts it there). start, stop, set_privacy_excluded_window_ids,
// set_desired_display and set_viewers_streaming come from that task only,
// one at a time, on whichever run-time thread runs it (checked in debug
// builds where a back end keeps state for them); status and
// capture_display_id may be read from any thread. Frames reach the slot from
// the back end's own capture thread or callbacks, never from these calls.
class ScreenCaptureBackend {
 public:
  virtual ~ScreenCaptureBackend() = default;
  virtual std::string_view name() const = 0;
  virtual VoidResult start(std::shared_ptr<LatestFrameSlot> slot) = 0;
  virtual VoidResult stop() = 0;
  virtual CaptureBackendStatus status() const = 0;
  virtual VoidResult set_privacy_excluded_window_ids(const std::vector<std::uint32_t>& window_ids) = 0;
  virtual std::optional<std::uint32_t> capture_display_id() const { return std::nullopt; }
  virtual void set_desired_display(std::optional<std::uint32_t> /*display*/) {}
  // Whether any Viewer streams the frames now; kept across restarts.
  virtual void set_viewers_streaming(bool /*streaming*/) {}
};

}  // namespace virelant::media
