#pragma once
// One X11 capture stream: the capture thread that waits for damage, grabs
// the changed parts of the screen into shared-memory frames, draws the
// pointer over them and hands them out.
//
// Threads: the capture thread (started by start_capture, joined by
// stop_capture) runs the sample and error handlers and owns the X
// connection; the pointer's image is read on a thread and connection of its
// own (x11_pointer_overlay.hpp). The owner's calls wake the capture thread
// through the wake descriptor and hand it what changed under the mutex.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen_capture/capture_pacer.hpp"
#include "platform/screen_capture/screen_capture_service.hpp"
#include "platform/screen_capture/x11_capture_rect.hpp"
#include "platform/screen_capture/x11_pointer_overlay.hpp"
#include "platform/screen_capture/x11_shm_frames.hpp"
#include "platform/screen_capture/x11_window_composer.hpp"
#include "platform/x11/x11_display.hpp"
#include "shared/base/thread_checks.hpp"
#include "shared/base/time.hpp"

namespace virelant::platform::screen_capture::x11_capture {

class X11ScreenStream final : public ScreenStream {
 public:
  // The pacing and the waits for a free frame are counted on `clock`, which
  // must outlive the stream.
  X11ScreenStream(const ContentFilter& filter, const StreamConfiguration& config, StreamErrorHandler on_error,
                  const base::Clock& clock = system_clock());
  ~X11ScreenStream() override;

  bool add_stream_output(SampleHandler handler) override;
  std::expected<void, std::string> start_capture() override;
  std::expected<void, std::string> stop_capture() override;
  std::expected<void, std::string> update_content_filter(const ContentFilter& filter) override;
  void set_pointer_watch(bool watching) override;

 private:
  std::expected<void, std::string> open_capture();

  void release();

  static const base::Clock& system_clock();

  // A frame to write the next sample into: a released one, the newest
  // first (least to bring up to date), or a new one once `wait` has passed
  // with every frame held. Null when shared memory runs out or the stream
  // stops while it waits.
  std::shared_ptr<ShmFrame> acquire(std::chrono::nanoseconds wait);

  // Detaches a frame's segment from the server before it is unmapped.
  void forget_segment(ShmImage& shm);

  // The frames that changed after frame `had`; none when unknown.
  std::optional<std::vector<Rect>> changed_since(std::uint64_t had) const;

  // Brings a reused frame to the newest delivered content by copying what
  // changed since the content it holds, before the new damage is grabbed.
  // The pointer in both frames is taken out of the picture: the reused frame
  // first drops its own, and what is copied from the newest frame gets the
  // screen beneath the newest one's. The frame then holds the screen alone.
  void catch_up(ShmFrame& frame);

  // A frame about to be grabbed into whole: nothing of it stays.
  static void start_whole(ShmFrame& frame);

  bool grab_rect(ShmFrame& frame, const Rect& r);

  // `r` of the frame, read from `source` at (src_x, src_y). Rows as wide as
  // the frame go straight into it; other parts pass through the scratch
  // image, as the server writes an image's rows back to back.
  bool grab_rect(ShmFrame& frame, Drawable source, const Rect& r, int src_x, int src_y);

  // Damage since the last call, in frame coordinates.
  std::vector<Rect> fetch_damage();

  // Frame areas of the excluded windows that are on screen.
  std::vector<Rect> excluded_areas(const std::vector<std::uint32_t>& ids);

  void black_out(ShmFrame& frame, const Rect& r);

  void wake();

  void fail(const std::string& error);

  // Grabs, draws and waits as the pacer says, feeding it what happens.
  void run();
  // The display connection, the pacer and the frames are the stream's own
  // thread's: the calls below run there alone.
  base::ThreadChecker capture_thread_;
  // Tells the pacer what the server and the other threads reported since the
  // last call; false once the connection is lost.
  bool pump_events(CapturePacer& pacer);
  // The socket is read dry: sleeps until the server writes again, somebody
  // wakes the stream or `timeout` is up (none: no limit).
  void wait_for_events(std::optional<std::chrono::nanoseconds> timeout);

  using Outcome = FrameOutcome;
  // A frame of what the screen changed (all of it, `full`) with the pointer
  // where it is now.
  Outcome screen_frame(bool full, std::chrono::nanoseconds interval);
  // A frame of the pointer alone, when it moved or changed its shape.
  Outcome pointer_frame(std::chrono::nanoseconds interval);
  // The newest frame again, with the pointer redrawn and `rects` its old and new places.
  Outcome pointer_only(const std::vector<Rect>& rects, std::chrono::nanoseconds interval);
  // Looks at the pointer: its old and new places when it no longer matches the newest frame.
  std::vector<Rect> pointer_changes();
  // When no frame could be had: the end of the stream, reported as a
  // failure unless it stops.
  Outcome out_of_frames();

  // Hands out `frame`, which now holds the screen with `rects` changed (or
  // all of it, `whole`), and keeps it as the newest content.
  // `screen`: the frame holds a change of the screen itself, not only of
  // the pointer.
  void deliver(std::shared_ptr<ShmFrame> frame, const std::vector<Rect>& rects, bool whole, bool screen);

  ContentFilter filter_;
  StreamConfiguration config_;
  StreamErrorHandler on_error_;
  SampleHandler output_;

  const base::Clock& clock_;
  x11::X11Display display_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Rect area_;
  int damage_event_base_ = 0;
  // Rectangles of the frame that are not whole rows are grabbed here first.
  ShmImage scratch_;
  std::shared_ptr<ShmFramePool> pool_;
  // Every frame segment the server has attached.
  std::vector<XShmSegmentInfo> attached_;
  // The newest delivered frame: what reused frames are brought up to.
  std::shared_ptr<ShmFrame> latest_;
  std::uint64_t sequence_ = 0;
  // Delivered frames that changed the screen itself (not only the pointer).
  std::uint64_t screen_generation_ = 0;
  // Damage of frames sequence_ - size + 1 .. sequence_; none: all of it.
  std::deque<std::optional<std::vector<Rect>>> recent_;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  WindowComposer composer_;
  PointerOverlay pointer_;
  // Without Composite and Render, excluded windows are blacked out instead.
  bool composing_available_ = false;
  // The capture thread's: the windows left out, and their areas as last blacked out.
  std::vector<std::uint32_t> excluded_;
  std::vector<Rect> masks_;
  // Whether the last look at the pointer found it changed.
  bool pointer_moved_ = false;

  std::thread thread_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::optional<ContentFilter> pending_filter_;
  std::atomic<bool> pointer_watch_{false};
  // Wakes the capture thread out of its wait for X events.
  int wake_fd_ = -1;
};

}  // namespace virelant::platform::screen_capture::x11_capture
