#pragma once
// The fallback back end: a thread runs the screenshot program once per frame
// interval and publishes the JPEG it writes. No display choice, no window
// exclusion, no damage rectangles. Threads: as every back end
// (capture_backend.hpp); the capture thread "virelant-legacy-capture" runs
// the program, publishes into the slot and sets the status error.
//
// The screen never touches the disk: the program writes into an anonymous
// in-memory file handed to it as /dev/fd/N, which goes with its last
// descriptor, and the program is killed with the agent, even when the agent
// is killed at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/media/capture_backend.hpp"

namespace virelant::media {

inline constexpr std::size_t kIncompleteJpegBytes = 1000;

// (width, height) from the first start-of-frame segment.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_dimensions(std::span<const std::uint8_t> bytes);

// The screenshot program: ours, installed beside the agent's executable,
// else `screencapture` from PATH.
std::string screencapture_program();

// Runs the screenshot program ("-x -t jpg /dev/fd/N" into an anonymous
// file), with the login-window fallback, and returns the JPEG it wrote.
// `cancelled` is polled while the program runs; when it turns true the
// program is killed.
std::expected<std::vector<std::uint8_t>, std::string> capture_active_desktop_jpeg(
    const std::string& program = screencapture_program(), const std::function<bool()>& cancelled = {});

// The temporary folder (TMPDIR, else /tmp).
std::filesystem::path capture_folder_base();

// Removes the screenshot folders "virelant-capture-<pid>-XXXXXX" that earlier
// builds made under `base` and left when killed: only folders provably ours
// and abandoned — that name, a real folder (not a link) owned by us,
// unlocked, and made by a process that no longer exists (or by this one).
// Returns how many were removed.
std::size_t remove_stale_capture_folders(const std::filesystem::path& base);

// Time source of the capture thread; tests replace it to check the schedule
// without sleeping.
class LegacyCaptureClock {
 public:
  virtual ~LegacyCaptureClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::uint64_t wall_ms() = 0;
  // Sleeps until `deadline` or until `wake` returns true.
  virtual void sleep_until(std::chrono::steady_clock::time_point deadline, std::function<bool()> wake) = 0;
  // Wakes a sleeper so it can re-check its `wake` condition.
  virtual void interrupt() = 0;
};

std::shared_ptr<LegacyCaptureClock> system_legacy_capture_clock();

struct LegacyCaptureOptions {
  // Produces one JPEG; defaults to capture_active_desktop_jpeg with the
  // screenshot program.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::function<bool()>& cancelled)>
      capture;
  std::shared_ptr<LegacyCaptureClock> clock;
};

class LegacyScreenCaptureBackend final : public ScreenCaptureBackend {
 public:
  LegacyScreenCaptureBackend(std::uint32_t target_fps, std::shared_ptr<SharedCaptureStatus> status,
                             LegacyCaptureOptions options = {});
  ~LegacyScreenCaptureBackend() override;

  std::string_view name() const override { return "legacy"; }
  VoidResult start(std::shared_ptr<LatestFrameSlot> slot) override;
  VoidResult stop() override;
  CaptureBackendStatus status() const override { return status_->get(); }
  VoidResult set_privacy_excluded_window_ids(const std::vector<std::uint32_t>& window_ids) override;

 private:
  struct ThreadState;
  std::uint32_t target_fps_;
  std::shared_ptr<SharedCaptureStatus> status_;
  LegacyCaptureOptions options_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<ThreadState> thread_state_;
  std::optional<std::thread> thread_;
  bool swept_ = false;
};

}  // namespace virelant::media
