/*
 * Plays a screen capture service from a script and records what its user asks of it. Streams share
 * one service object: a successful start copies the stream's handlers into the service, and
 * deliver() and fail_stream() call those copies on the caller's thread. A generation number tells
 * which stream started last, so an older one cannot clear the handlers of a newer one. One mutex
 * in the service guards script, record and handlers, and it is not held while a handler runs.
 */
#include "platform/screen_capture/fake_screen_capture.hpp"

namespace virelant::platform::screen_capture {

MemoryPixelBuffer::MemoryPixelBuffer(std::size_t width, std::size_t height, std::size_t bytes_per_row,
                                     std::vector<std::uint8_t> bytes, PixelFormat format)
    : width_(width),
      height_(height),
      bytes_per_row_(bytes_per_row),
      bytes_(std::move(bytes)),
      format_(format) {}

// The highest byte of `bgra` comes first in memory whatever the machine's byte order: 0x11223344
// is stored as 11 22 33 44. Padding bytes stay zero. With width 2 and padding 8 the stride is 16,
// so pixel (1, 1) starts at byte 20.
std::shared_ptr<MemoryPixelBuffer> MemoryPixelBuffer::filled(std::size_t width, std::size_t height,
                                                             std::uint32_t bgra, std::size_t padding) {
  const std::size_t stride = width * 4 + padding;
  std::vector<std::uint8_t> bytes(stride * height, 0);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t* p = bytes.data() + y * stride + x * 4;
      p[0] = static_cast<std::uint8_t>(bgra >> 24);
      p[1] = static_cast<std::uint8_t>(bgra >> 16);
      p[2] = static_cast<std::uint8_t>(bgra >> 8);
      p[3] = static_cast<std::uint8_t>(bgra);
    }
  }
  return std::make_shared<MemoryPixelBuffer>(width, height, stride, std::move(bytes));
}

bool MemoryPixelBuffer::lock_read_only() { return !fail_lock; }

class FakeScreenStream final : public ScreenStream {
 public:
  FakeScreenStream(FakeScreenCaptureService& service, StreamErrorHandler on_error)
      : service_(service), on_error_(std::move(on_error)) {}
  // Lets go of the handlers without counting a stop. The stream holds a plain reference, so the
  // service must outlive it.
  ~FakeScreenStream() override { detach(); }

  bool add_stream_output(SampleHandler handler) override {
    std::lock_guard lock(service_.mutex_);
    if (service_.script_.refuse_output) return false;
    output_ = std::move(handler);
    return true;
  }

  // Counts the attempt even when the script makes it fail; a failed start leaves a stream already
  // running untouched. The output has to be added before, because its handler is copied here.
  std::expected<void, std::string> start_capture() override {
    std::lock_guard lock(service_.mutex_);
    ++service_.record_.starts;
    if (service_.script_.start_error) return std::unexpected(*service_.script_.start_error);
    service_.output_ = output_;
    service_.on_error_ = on_error_;
    service_.running_ = true;
    generation_ = ++service_.stream_generation_;
    return {};
  }

  std::expected<void, std::string> stop_capture() override {
    // Must come before the lock: detach() takes the same mutex, which is not recursive. It also
    // means that a scripted stop error still leaves the stream detached.
    detach();
    std::lock_guard lock(service_.mutex_);
    ++service_.record_.stops;
    if (service_.script_.stop_error) return std::unexpected(*service_.script_.stop_error);
    return {};
  }

  std::expected<void, std::string> update_content_filter(const ContentFilter& filter) override {
    std::lock_guard lock(service_.mutex_);
    // A refused update is not recorded.
    if (service_.script_.filter_error) return std::unexpected(*service_.script_.filter_error);
    service_.record_.filters.push_back(filter);
    return {};
  }

  void set_pointer_watch(bool watching) override {
    std::lock_guard lock(service_.mutex_);
    service_.record_.pointer_watch.push_back(watching);
  }

 private:
  void detach() {
    std::lock_guard lock(service_.mutex_);
    // If A starts as generation 1 and B as 2, stopping A finds 2 and leaves B running. Zero marks
    // a stream that is not started, so a second detach does nothing.
    if (generation_ != 0 && service_.stream_generation_ == generation_) {
      service_.running_ = false;
      service_.output_ = nullptr;
      service_.on_error_ = nullptr;
    }
    generation_ = 0;
  }

  FakeScreenCaptureService& service_;
  StreamErrorHandler on_error_;
  SampleHandler output_;
  std::uint64_t generation_ = 0;
};

void FakeScreenCaptureService::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

FakeScreenCaptureService::Script FakeScreenCaptureService::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

FakeScreenCaptureService::Record FakeScreenCaptureService::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void FakeScreenCaptureService::set_single_display(std::uint32_t display, std::uint32_t width,
                                                  std::uint32_t height) {
  std::lock_guard lock(mutex_);
  // Replaces a scripted content error too; the other scripted failures stay as they were.
  script_.content = ShareableContent{{ShareableDisplay{display, width, height}}, {}};
  script_.main_display = display;
}

bool FakeScreenCaptureService::deliver(SampleBuffer sample) {
  SampleHandler output;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || !output_) return false;
    output = output_;
  }
  // Called on a copy and outside the lock, so the handler may stop the stream or query the service
  // without deadlock.
  output(std::move(sample));
  return true;
}

bool FakeScreenCaptureService::fail_stream(const std::string& error) {
  StreamErrorHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || !on_error_) return false;
    handler = on_error_;
  }
  // The stream still counts as running afterwards, until it is stopped or destroyed.
  handler(error);
  return true;
}

bool FakeScreenCaptureService::stream_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FakeScreenCaptureService::preflight_screen_capture_access() {
  std::lock_guard lock(mutex_);
  return script_.access_granted;
}

std::expected<ShareableContent, std::string> FakeScreenCaptureService::shareable_content() {
  std::lock_guard lock(mutex_);
  return script_.content;
}

std::uint32_t FakeScreenCaptureService::main_display_id() {
  std::lock_guard lock(mutex_);
  return script_.main_display;
}

std::unique_ptr<ScreenStream> FakeScreenCaptureService::create_stream(
    const ContentFilter& filter, const StreamConfiguration& configuration, StreamErrorHandler on_error) {
  {
    std::lock_guard lock(mutex_);
    ++record_.streams_created;
    record_.configurations.push_back(configuration);
    record_.filters.push_back(filter);
  }
  return std::make_unique<FakeScreenStream>(*this, std::move(on_error));
}

}  // namespace virelant::platform::screen_capture
