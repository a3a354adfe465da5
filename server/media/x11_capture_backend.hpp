#pragma once
// The normal capture back end: a stream of one X11 display (through the
// platform's screen capture service) delivering BGRA frames with their dirty
// rectangles. The only back end that switches displays and leaves windows out
// of the capture. Its name and its error texts are those of the macOS back
// end it stands in for: status, logs and performance reports say
// "screencapturekit".
//
// Threads: as every back end (capture_backend.hpp). The stream's sample
// handler converts each sample and publishes it into the slot on the
// stream's delivery thread; its error handler marks the status there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture/screen_capture_service.hpp"
#include "server/media/capture_backend.hpp"
#include "server/media/frame_buffer.hpp"
#include "shared/base/thread_checks.hpp"

namespace virelant::media {

inline constexpr std::string_view kScreenRecordingHint =
    " Screen Recording permission is not currently granted; macOS may prompt now.";

class X11CaptureBackend final : public ScreenCaptureBackend {
 public:
  X11CaptureBackend(std::uint32_t target_fps,
                    std::shared_ptr<platform::screen_capture::ScreenCaptureService> service);
  ~X11CaptureBackend() override;

  std::string_view name() const override { return "screencapturekit"; }
  VoidResult start(std::shared_ptr<LatestFrameSlot> slot) override;
  VoidResult stop() override;
  CaptureBackendStatus status() const override { return status_->get(); }
  VoidResult set_privacy_excluded_window_ids(const std::vector<std::uint32_t>& window_ids) override;
  std::optional<std::uint32_t> capture_display_id() const override { return capture_display_; }
  void set_desired_display(std::optional<std::uint32_t> display) override { desired_display_ = display; }
  // A Viewer that streams wants to see the pointer move however it moves.
  void set_viewers_streaming(bool streaming) override;

  const std::vector<std::uint32_t>& excluded_window_ids() const { return excluded_window_ids_; }

 private:
  std::uint32_t target_fps_;
  std::shared_ptr<platform::screen_capture::ScreenCaptureService> service_;
  std::unique_ptr<platform::screen_capture::ScreenStream> stream_;
  std::vector<std::uint32_t> excluded_window_ids_;
  std::optional<std::uint32_t> capture_display_;
  std::optional<std::uint32_t> desired_display_;
  bool viewers_streaming_ = false;
  // The owner's calls: one at a time (the supervisor's task).
  [[no_unique_address]] base::OverlapChecker owner_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<SharedCaptureStatus> status_;
  std::shared_ptr<BufferPool> pool_;
};

struct ConvertedDamage {
  std::vector<DamageRect> rects;
  bool valid = false;
  std::uint64_t native_dirty_rect_count = 0;
};

// Dirty rectangles in frame pixels to damage: each is snapped outwards to
// whole pixels and clipped; one that cannot be kept invalidates the damage.
ConvertedDamage convert_dirty_rects(
    const std::optional<std::vector<platform::screen_capture::DirtyRect>>& dirty, std::uint32_t width,
    std::uint32_t height);

}  // namespace virelant::media
