#pragma once
// Deterministic ScreenCaptureKit stand-in for tests: scripted content and
// failures, recorded configurations and filters, and samples or stream
// errors delivered on the caller's thread (the test's thread then plays the
// stream's delivery thread).
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/screen_capture/screen_capture_service.hpp"

namespace virelant::platform::screen_capture {

// A BGRA image held in memory.
class MemoryPixelBuffer final : public PixelBuffer {
 public:
  MemoryPixelBuffer(std::size_t width, std::size_t height, std::size_t bytes_per_row,
                    std::vector<std::uint8_t> bytes, PixelFormat format = PixelFormat::Bgra);
  // A width x height image filled with one BGRA value, stride 4 * width + padding.
  static std::shared_ptr<MemoryPixelBuffer> filled(std::size_t width, std::size_t height, std::uint32_t bgra,
                                                   std::size_t padding = 0);

  PixelFormat pixel_format() const override { return format_; }
  bool lock_read_only() override;
  void unlock() override {}
  std::size_t width() const override { return width_; }
  std::size_t height() const override { return height_; }
  std::size_t bytes_per_row() const override { return bytes_per_row_; }
  const std::uint8_t* base_address() const override { return bytes_.data(); }
  std::size_t data_size() const override { return bytes_.size(); }

  bool fail_lock = false;

 private:
  std::size_t width_, height_, bytes_per_row_;
  std::vector<std::uint8_t> bytes_;
  PixelFormat format_;
};

class FakeScreenCaptureService final : public ScreenCaptureService {
 public:
  // Scripted state; change between calls.
  struct Script {
    bool access_granted = true;
    std::expected<ShareableContent, std::string> content = ShareableContent{};
    std::uint32_t main_display = 0;
    bool refuse_output = false;
    std::optional<std::string> start_error;
    std::optional<std::string> stop_error;
    std::optional<std::string> filter_error;
  };

  struct Record {
    std::vector<StreamConfiguration> configurations;  // one per created stream
    std::vector<ContentFilter> filters;               // creation and updates, in order
    int streams_created = 0;
    int starts = 0;
    int stops = 0;
    std::vector<bool> pointer_watch;  // every set_pointer_watch, in order
  };

  void set_script(Script script);
  Script script() const;
  Record record() const;
  // Starts with `display` as main display and only it as content.
  void set_single_display(std::uint32_t display, std::uint32_t width, std::uint32_t height);

  // Hands a sample to the started stream's output; false when none runs.
  bool deliver(SampleBuffer sample);
  // Reports a stream failure through the started stream's error handler.
  bool fail_stream(const std::string& error);
  bool stream_running() const;

  bool preflight_screen_capture_access() override;
  std::expected<ShareableContent, std::string> shareable_content() override;
  std::uint32_t main_display_id() override;
  std::unique_ptr<ScreenStream> create_stream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              StreamErrorHandler on_error) override;

 private:
  friend class FakeScreenStream;
  mutable std::mutex mutex_;
  Script script_;
  Record record_;
  // The started stream's handlers, copied so delivery needs no stream pointer.
  SampleHandler output_;
  StreamErrorHandler on_error_;
  bool running_ = false;
  std::uint64_t stream_generation_ = 0;
};

}  // namespace virelant::platform::screen_capture
