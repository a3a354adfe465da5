#pragma once
// The fallback back end: a thread runs the screenshot program once per frame
// interval and publishes the JPEG it writes. No display choice, no window
// exclusion, no damage rectangles.
//
// The screenshot file lives in a private folder made for each start (mode
// 0700, checked to be ours) and is read without following links, so no other
// local user can read the screen from it or plant frames in it. It is removed
// as soon as it has been read, and a start removes the folders of agents that
// were killed, so the screen does not stay on disk.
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

namespace virelant::screen_capture {

inline constexpr std::size_t kIncompleteJpegBytes = 1000;
inline constexpr std::string_view kScreenshotFileName = "screen_capture.jpg";

// (width, height) from the first start-of-frame segment.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_dimensions(std::span<const std::uint8_t> bytes);

// The screenshot program: ours, installed beside the agent's executable,
// else `screencapture` from PATH.
std::string screencapture_program();

// Runs the screenshot program ("-x -t jpg PATH"), with the login-window
// fallback, and returns the JPEG it wrote. The file is removed as soon as it
// has been read (or the attempt failed): the screen never stays on disk. `cancelled` is polled while the
// program runs; when it turns true the program is killed.
std::expected<std::vector<std::uint8_t>, std::string> capture_active_desktop_jpeg(
    const std::filesystem::path& path, const std::string& program = screencapture_program(),
    const std::function<bool()>& cancelled = {});

// Reads a file we created in our private folder: a regular file owned by us,
// never through a link.
std::expected<std::vector<std::uint8_t>, std::string> read_private_file(const std::filesystem::path& path);

// A fresh private folder of ours under the temporary folder (0700, owned by
// us, named "virelant-capture-<pid>-XXXXXX"), locked for as long as the
// object lives and removed with it. The lock and the pid in the name let a
// later start tell a folder in use from one left by a killed agent.
class PrivateCaptureFolder {
 public:
  static std::expected<PrivateCaptureFolder, std::string> create(const std::filesystem::path& base);
  PrivateCaptureFolder(PrivateCaptureFolder&& other) noexcept;
  PrivateCaptureFolder& operator=(PrivateCaptureFolder&& other) noexcept;
  PrivateCaptureFolder(const PrivateCaptureFolder&) = delete;
  PrivateCaptureFolder& operator=(const PrivateCaptureFolder&) = delete;
  ~PrivateCaptureFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateCaptureFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release();
  std::filesystem::path path_;
  int fd_ = -1;
};

// The temporary folder (TMPDIR, else /tmp).
std::filesystem::path capture_folder_base();

// PrivateCaptureFolder::create under capture_folder_base().
std::expected<PrivateCaptureFolder, std::string> make_private_capture_folder();

// Removes what killed agents left under `base`: only folders that are
// provably ours and abandoned — our name, a real folder (not a link) owned by
// us, unlocked, and made by a process that no longer exists (or by this one).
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
  // Produces one JPEG into the given path; defaults to
  // capture_active_desktop_jpeg with the screenshot program.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::filesystem::path&,
                                                                      const std::function<bool()>& cancelled)>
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
  std::optional<PrivateCaptureFolder> folder_;
};

}  // namespace virelant::screen_capture
