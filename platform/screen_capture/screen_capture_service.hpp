#pragma once
// Stand-in for ScreenCaptureKit and the Screen Recording preflight: the
// shareable content (displays and windows), content filters, stream
// configuration and a stream that delivers screen samples with their frame
// status and dirty rectangles, or stops with an error. Every call that
// ScreenCaptureKit completes asynchronously (start, stop, filter update)
// returns here only once it is done.
//
// Linux (x11_screen_capture_service): the X display named by DISPLAY, a real
// one or Xvfb. Displays are the XRandR monitors of platform/displays (same
// ids); windows are the top-level windows. Frames come from MIT-SHM
// (XShmGetImage) and the dirty rectangles from XDamage: an unchanged screen
// costs no grab and delivers no sample. Each frame is its own shared-memory
// image, retainable: a released one is brought up to date from the newest
// by what changed since, then grabbed into. While windows are excluded, frames
// are composed from the top-level windows' own contents (X Composite with
// automatic redirection, XRender) without the excluded ones, polled at the
// frame rate and compared block by block; without those extensions the
// excluded windows' areas are blacked out instead. With `shows_cursor` the
// pointer (XFixes: its image and shape changes, the image read on a
// connection of its own and only as far as a frame can show it; XInput 2
// raw motion: its moves) is drawn over every frame; its old and new places are dirty
// rectangles, and a resting pointer costs nothing. A pointer that only
// moved is drawn over the newest frame without a grab, and input that
// changes nothing on the screen holds no change back. A warp (XWarpPointer)
// raises no raw motion: while the pointer is watched, its position is also
// looked at, once per minimum frame interval after it moved and down to four
// times a second while it rests. Limits: Screen Recording
// permission does not exist, so the preflight answers whether the display
// can be opened.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace virelant::platform::screen_capture {

enum class PixelFormat : std::uint32_t { Bgra = 0x42475241, Other = 0 };

// Frame status attached to a screen sample.
enum class FrameStatus : int { Complete = 0, Idle = 1, Blank = 2, Suspended = 3, Started = 4, Stopped = 5 };

struct ShareableDisplay {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
};

struct ShareableWindow {
  std::uint32_t window_id = 0;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;  // front to back as the system lists them
};

struct ContentFilter {
  std::uint32_t display_id = 0;
  std::vector<std::uint32_t> excluded_window_ids;
};

struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat pixel_format = PixelFormat::Bgra;
  // The shortest time between two frames.
  std::chrono::nanoseconds minimum_frame_interval{1'000'000'000 / 60};
  std::uint32_t queue_depth = 3;
  bool shows_cursor = true;
};

struct DirtyRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The image of one sample. Lock before reading; the base address is valid
// until unlock. Unless it is retainable, only valid during the sample
// handler: the stream reuses it.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  // True when the stream never writes into this image while anybody still
  // holds it: keeping it (locked) is as good as copying it.
  virtual bool retainable() const { return false; }
  virtual PixelFormat pixel_format() const = 0;
  virtual bool lock_read_only() = 0;
  virtual void unlock() = 0;
  virtual std::size_t width() const = 0;
  virtual std::size_t height() const = 0;
  virtual std::size_t bytes_per_row() const = 0;
  virtual const std::uint8_t* base_address() const = 0;
  virtual std::size_t data_size() const = 0;
};

enum class SampleType { Screen, Audio, Microphone };

struct SampleBuffer {
  SampleType type = SampleType::Screen;
  // Raw status value; absent when the sample carries none.
  std::optional<int> frame_status;
  std::shared_ptr<PixelBuffer> image;
  // Absent when the sample carries no dirty-rectangle attachment.
  std::optional<std::vector<DirtyRect>> dirty_rects;
  // Counts the samples that changed the screen itself: one that only moved
  // or changed the pointer keeps the count of the one before. 0: not counted.
  std::uint64_t screen_generation = 0;
};

// Both handlers run on the stream's own delivery thread (the X11 stream's
// capture thread; the fake's: the thread that delivers), one call at a time,
// never on the caller of the stream's methods. They must not block for long
// and must not call back into the stream.
using SampleHandler = std::function<void(SampleBuffer sample)>;
using StreamErrorHandler = std::function<void(const std::string& error)>;

// Threads: the owner (the capture back end, which lives in the capture
// supervisor's task) makes every call below, one at a time, from whichever
// run-time thread runs that task; set_pointer_watch may come from any
// thread. stop_capture() returns once the delivery thread has stopped: no
// handler runs after it.
class ScreenStream {
 public:
  virtual ~ScreenStream() = default;
  // Registers the screen output before start; false when the stream refuses it.
  virtual bool add_stream_output(SampleHandler handler) = 0;
  virtual std::expected<void, std::string> start_capture() = 0;
  virtual std::expected<void, std::string> stop_capture() = 0;
  virtual std::expected<void, std::string> update_content_filter(const ContentFilter& filter) = 0;
  // Whether anybody looks at the frames now, so that a pointer that moves
  // without an event to say so is worth looking for. Off at first.
  virtual void set_pointer_watch(bool /*watching*/) {}
};

// Threads: any, one call at a time (back-end selection and the displays
// code call it from the capture supervisor's task or a blocking thread).
class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  // Never prompts.
  virtual bool preflight_screen_capture_access() = 0;
  virtual std::expected<ShareableContent, std::string> shareable_content() = 0;
  virtual std::uint32_t main_display_id() = 0;
  virtual std::unique_ptr<ScreenStream> create_stream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      StreamErrorHandler on_error) = 0;
};

std::shared_ptr<ScreenCaptureService> x11_screen_capture_service();

}  // namespace virelant::platform::screen_capture
