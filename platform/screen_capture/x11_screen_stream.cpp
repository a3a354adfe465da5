// The X11 capture stream: its capture thread, grabs and hand-outs.
#include "platform/screen_capture/x11_screen_stream.hpp"

#include <X11/Xutil.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "platform/displays/x11_monitors.hpp"

namespace virelant::platform::screen_capture::x11_capture {
namespace {

// Above this share of the frame, one full grab is cheaper than many small ones.
constexpr double kFullGrabShare = 0.4;
constexpr int kMaxGrabRects = 32;
// Frames mapped in the usual course: the newest one and the one being
// written. Each one is a whole screen, so past these the capture waits up to
// one frame interval for a holder to let one go before it maps another, and
// it unmaps the extra ones again once they are released.
constexpr std::size_t kFrames = 2;
// How many frames back the damage is remembered: a reused frame older than
// that is brought up to date with one whole copy.
constexpr std::size_t kDamageHistory = 8;

}  // namespace

// eventfd gives -1 on failure; wake() and the destructor check for that, ppoll ignores a negative
// descriptor, and run() tells the pacer that the stream cannot be woken.
X11ScreenStream::X11ScreenStream(const ContentFilter& filter, const StreamConfiguration& config,
                                 StreamErrorHandler on_error, const base::Clock& clock)
    : filter_(filter),
      config_(config),
      on_error_(std::move(on_error)),
      clock_(clock),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

const base::Clock& X11ScreenStream::system_clock() {
  static const base::SystemClock clock;
  return clock;
}

X11ScreenStream::~X11ScreenStream() {
  (void)stop_capture();
  // Closed last: until stop_capture() has joined the thread and stopped the pointer overlay,
  // wake() may still write to it.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool X11ScreenStream::add_stream_output(SampleHandler handler) {
  // The capture thread calls output_ without a lock, so the handler is fixed once a thread exists.
  if (thread_.joinable()) return false;
  output_ = std::move(handler);
  return true;
}

// Opens the display on the caller's thread, so a missing extension or monitor is returned here and
// does not reach the error handler. release() undoes an opening that stopped halfway.
std::expected<void, std::string> X11ScreenStream::start_capture() {
  if (thread_.joinable()) return {};
  auto ready = open_capture();
  if (!ready) {
    release();
    return ready;
  }
  stop_.store(false);
  thread_ = std::thread([this] { run(); });
  return {};
}

std::expected<void, std::string> X11ScreenStream::stop_capture() {
  stop_.store(true);
  // Taking the mutex closes a gap in acquire(): the thread holds it from its check of stop_ until
  // it sleeps, so the notification cannot fall between the two and be missed.
  if (pool_) {
    { std::lock_guard lock(pool_->mutex); }
    pool_->released.notify_all();
  }
  wake();
  if (thread_.joinable()) thread_.join();
  release();
  return {};
}

// The capture thread takes the filter at its next screen_frame(); of two quick calls the later one
// wins. The display is fixed because area_, the scratch image and the frames are sized for it.
std::expected<void, std::string> X11ScreenStream::update_content_filter(const ContentFilter& filter) {
  std::lock_guard lock(mutex_);
  if (filter.display_id != filter_.display_id) {
    return std::unexpected(std::string("the X11 stream cannot change its display; create a new stream"));
  }
  pending_filter_ = filter;
  wake();
  return {};
}

void X11ScreenStream::set_pointer_watch(bool watching) {
  if (pointer_watch_.exchange(watching) != watching) wake();
}

std::expected<void, std::string> X11ScreenStream::open_capture() {
  auto opened = x11::X11Display::open();
  if (!opened) return std::unexpected(opened.error());
  display_ = std::move(*opened);
  Display* dpy = display_.get();
  int ignore = 0;
  if (!XShmQueryExtension(dpy)) return std::unexpected(std::string("the X server has no MIT-SHM extension"));
  if (!XDamageQueryExtension(dpy, &damage_event_base_, &ignore)) {
    return std::unexpected(std::string("the X server has no DAMAGE extension"));
  }
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) {
    return std::unexpected(std::string("the X server has no XFIXES extension"));
  }
  int major = 2, minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  int dmajor = 1, dminor = 1;
  XDamageQueryVersion(dpy, &dmajor, &dminor);

  root_ = DefaultRootWindow(dpy);
  const int screen = DefaultScreen(dpy);
  const Rect root_rect{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
  const auto monitors = displays::query_x11_monitors(dpy);
  const auto it = std::find_if(monitors.begin(), monitors.end(),
                               [&](const displays::X11Monitor& m) { return m.id == filter_.display_id; });
  if (it == monitors.end())
    return std::unexpected(fmt::format("display {} is not available", filter_.display_id));
  // The server cannot read beyond the root window: a monitor at x 1920, 1920 wide, on a root 3000
  // wide gives an area 1080 wide. Frame rects count from this area's corner.
  area_ = intersect(Rect{it->x, it->y, static_cast<int>(it->width), static_cast<int>(it->height)}, root_rect);
  if (area_.w <= 0 || area_.h <= 0) return std::unexpected(std::string("display lies outside the X screen"));

  Visual* visual = DefaultVisual(dpy, screen);
  const int depth = DefaultDepth(dpy, screen);
  visual_ = visual;
  depth_ = depth;
  if (auto r = make_shm(dpy, scratch_, visual, depth, area_.w, area_.h); !r) return r;
  // Frame code relies on this layout: offsets are x * 4, and pixels are saved and filled as 32-bit
  // values.
  if (scratch_.image->bits_per_pixel != 32 || scratch_.image->byte_order != LSBFirst ||
      scratch_.image->red_mask != 0xff0000 || scratch_.image->green_mask != 0xff00 ||
      scratch_.image->blue_mask != 0xff) {
    return std::unexpected(
        std::string("the X visual is not 32-bit BGRX; capture needs a 24 or 32 bit TrueColor screen"));
  }
  pool_ = std::make_shared<ShmFramePool>();

  x11::ErrorTrap trap(dpy);
  // ReportNonEmpty sends one event when the damage goes from empty to non-empty, then stays silent
  // until the damage has been subtracted. Each grab therefore subtracts it first.
  damage_ = XDamageCreate(dpy, root_, XDamageReportNonEmpty);
  region_ = XFixesCreateRegion(dpy, nullptr, 0);
  if (trap.sync_failed()) return std::unexpected(std::string("could not watch the screen for damage"));
  composing_available_ = WindowComposer::available(dpy);
  if (config_.shows_cursor) {
    if (auto watched = pointer_.start(dpy, root_, fixes_event, area_, [this] { wake(); }); !watched)
      return watched;
  }
  if (trap.sync_failed()) return std::unexpected(std::string("could not watch the pointer"));
  return {};
}

// Undoes open_capture(), finished or not; a second call finds no display. The capture thread must
// have ended, as its state is taken apart here. latest_ goes first, so that its frame, if nobody
// else holds it, lands in the idle list emptied below.
void X11ScreenStream::release() {
  if (!display_) return;
  Display* dpy = display_.get();
  // Frames still held elsewhere stay mapped until their holders let go;
  // the server lets go of every segment here.
  latest_.reset();
  pointer_.stop();
  std::vector<std::unique_ptr<ShmFrame>> idle;
  if (pool_) {
    std::lock_guard lock(pool_->mutex);
    idle.swap(pool_->idle);
  }
  if (!display_.connection_lost()) {
    x11::ErrorTrap trap(dpy);
    composer_.stop();
    if (damage_) XDamageDestroy(dpy, damage_);
    if (region_) XFixesDestroyRegion(dpy, region_);
    // These are copies of the segment records, so frames that a holder still reads are detached
    // from the server without being touched.
    for (XShmSegmentInfo& info : attached_) XShmDetach(dpy, &info);
    scratch_.release(dpy);
    XSync(dpy, False);
  } else {
    scratch_.attached = false;
    scratch_.release(dpy);
  }
  attached_.clear();
  idle.clear();
  // The frames' deleters hold a weak reference: with the pool gone, a late holder's release frees
  // the frame instead of shelving it.
  pool_.reset();
  recent_.clear();
  damage_ = 0;
  region_ = 0;
  display_ = x11::X11Display();
}

std::shared_ptr<ShmFrame> X11ScreenStream::acquire(std::chrono::nanoseconds wait) {
  std::unique_ptr<ShmFrame> frame;
  std::vector<std::unique_ptr<ShmFrame>> surplus;
  {
    std::unique_lock lock(pool_->mutex);
    auto& idle = pool_->idle;
    // Below kFrames a new frame may be mapped at once. When the time runs out with both held, the
    // code below maps a third.
    const auto ready = [&] { return stop_.load() || !idle.empty() || pool_->frames < kFrames; };
    // Counted on the stream's clock; a wait on the condition variable only
    // bounds the sleep until the clock is read again.
    const auto give_up = clock_.now() + wait;
    while (!ready()) {
      const auto left = give_up - clock_.now();
      if (left <= left.zero()) break;
      pool_->released.wait_for(lock, left);
    }
    if (stop_.load()) return nullptr;
    // Frames left half-written carry sequence 0 and sort to the front: last to be reused, first to
    // be dropped.
    std::sort(idle.begin(), idle.end(),
              [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
    if (!idle.empty()) {
      frame = std::move(idle.back());
      idle.pop_back();
    }
    // With four frames mapped and numbers 7 and 9 idle, 9 was taken above, 7 becomes surplus and
    // three stay mapped.
    while (!idle.empty() && pool_->frames > kFrames) {
      surplus.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
      --pool_->frames;
    }
    if (!frame) ++pool_->frames;
  }
  for (auto& extra : surplus) forget_segment(extra->shm);
  if (!frame) {
    frame = std::make_unique<ShmFrame>();
    if (!make_shm(display_.get(), frame->shm, visual_, depth_, area_.w, area_.h)) {
      std::lock_guard lock(pool_->mutex);
      --pool_->frames;
      return nullptr;
    }
    attached_.push_back(frame->shm.info);
  }
  std::weak_ptr<ShmFramePool> pool = pool_;
  // Runs on whichever thread drops the last reference. The frame keeps its pixels and sequence in
  // the pool, which lets catch_up() copy just the differences.
  return std::shared_ptr<ShmFrame>(frame.release(), [pool](ShmFrame* released) {
    std::unique_ptr<ShmFrame> owned(released);
    if (auto alive = pool.lock()) {
      {
        std::lock_guard lock(alive->mutex);
        alive->idle.push_back(std::move(owned));
      }
      alive->released.notify_all();
    }
  });
}

void X11ScreenStream::forget_segment(ShmImage& shm) {
  XShmDetach(display_.get(), &shm.info);
  std::erase_if(attached_, [&](const XShmSegmentInfo& info) { return info.shmseg == shm.info.shmseg; });
  shm.attached = false;
}

// The last entry of recent_ belongs to frame sequence_. At sequence_ 10 with eight entries it
// covers frames 3 to 10: had 7 joins the last three, had 2 joins all eight, had 1 is too old. An
// entry without a list means everything changed, so no list can be given.
std::optional<std::vector<Rect>> X11ScreenStream::changed_since(std::uint64_t had) const {
  if (had == 0 || had > sequence_ || sequence_ - had > recent_.size()) return std::nullopt;
  std::vector<Rect> out;
  for (std::size_t i = recent_.size() - (sequence_ - had); i < recent_.size(); ++i) {
    if (!recent_[i]) return std::nullopt;
    out.insert(out.end(), recent_[i]->begin(), recent_[i]->end());
  }
  return out;
}

void X11ScreenStream::catch_up(ShmFrame& frame) {
  // The content counts as unknown until deliver() numbers the frame again, so a failed grab cannot
  // return half-written pixels to the pool as a valid frame.
  const std::uint64_t had = std::exchange(frame.sequence, 0);
  // Must come before the copying: the saved pixels are as old as the frame and would otherwise
  // cover newer content.
  remove_pointer(frame);
  if (!latest_ || had == sequence_) return;
  const std::size_t stride = frame.shm.stride();
  const std::uint8_t* src = latest_->shm.bytes();
  std::uint8_t* dst = frame.shm.bytes();
  const auto changed = changed_since(had);
  if (!changed) {
    std::memcpy(dst, src, stride * static_cast<std::size_t>(area_.h));
  } else {
    for (const Rect& r : *changed) {
      for (int y = r.y; y < r.y + r.h; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(r.x) * 4;
        std::memcpy(dst + at, src + at, static_cast<std::size_t>(r.w) * 4);
      }
    }
  }
  // The copied areas can bring the newest frame's pointer along, so the screen saved from beneath
  // it is laid over that place.
  if (latest_->pointer.w > 0) put_pixels(frame, latest_->pointer, latest_->beneath.data());
}

void X11ScreenStream::start_whole(ShmFrame& frame) {
  frame.sequence = 0;
  frame.pointer = {};
}

bool X11ScreenStream::grab_rect(ShmFrame& frame, const Rect& r) {
  return grab_rect(frame, root_, r, area_.x + r.x, area_.y + r.y);
}

bool X11ScreenStream::grab_rect(ShmFrame& frame, Drawable source, const Rect& r, int src_x, int src_y) {
  const std::size_t stride = frame.shm.stride();
  // Whole rows need no gap between them: at width 1920 the stride must be 7680 bytes. XShmGetImage
  // finds its place in the segment from the data pointer, so `at` must lie inside the segment
  // `target` describes.
  const bool rows = r.x == 0 && r.w == area_.w && stride == static_cast<std::size_t>(r.w) * 4;
  ShmImage& target = rows ? frame.shm : scratch_;
  char* at = rows ? frame.shm.image->data + static_cast<std::size_t>(r.y) * stride : scratch_.info.shmaddr;
  XImage* sub = XShmCreateImage(display_.get(), visual_, static_cast<unsigned>(depth_), ZPixmap, at,
                                &target.info, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  if (!sub) return false;
  const bool ok = XShmGetImage(display_.get(), source, sub, src_x, src_y, AllPlanes) != 0;
  // The part sits packed at the start of the scratch segment: 100 pixels wide means rows of 400
  // bytes, each copied to its place one frame stride apart.
  if (ok && !rows) {
    const std::size_t row = static_cast<std::size_t>(r.w) * 4;
    const auto src_stride = static_cast<std::size_t>(sub->bytes_per_line);
    std::uint8_t* dst =
        frame.shm.bytes() + static_cast<std::size_t>(r.y) * stride + static_cast<std::size_t>(r.x) * 4;
    const auto* src = reinterpret_cast<const std::uint8_t*>(sub->data);
    for (int y = 0; y < r.h; ++y) std::memcpy(dst + y * stride, src + y * src_stride, row);
  }
  sub->data = nullptr;
  XDestroyImage(sub);
  return ok;
}

std::vector<Rect> X11ScreenStream::fetch_damage() {
  Display* dpy = display_.get();
  // Moves the damage into region_ and empties it in one request. It has to come before the grab:
  // what is drawn in between is then reported again, while the other order would lose it.
  XDamageSubtract(dpy, damage_, None, region_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(dpy, region_, &count);
  std::vector<Rect> out;
  const Rect bounds{0, 0, area_.w, area_.h};
  for (int i = 0; rects && i < count; ++i) {
    // Damage covers the whole root window. On a monitor at x 1920, a rect at 2000 becomes 80, and
    // damage wholly on another monitor falls away.
    const Rect r =
        intersect(Rect{rects[i].x - area_.x, rects[i].y - area_.y, rects[i].width, rects[i].height}, bounds);
    if (r.w > 0) out.push_back(r);
  }
  if (rects) XFree(rects);
  return out;
}

std::vector<Rect> X11ScreenStream::excluded_areas(const std::vector<std::uint32_t>& ids) {
  std::vector<Rect> out;
  Display* dpy = display_.get();
  const Rect bounds{0, 0, area_.w, area_.h};
  for (const std::uint32_t id : ids) {
    x11::ErrorTrap trap(dpy);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, id, &attrs) || attrs.map_state != IsViewable) continue;
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(dpy, id, root_, 0, 0, &rx, &ry, &child)) continue;
    // The translated point is the corner inside the border, and the size leaves the border out.
    // With a border of 2, a 300x200 window at 100,100 covers 304x204 from 98,98.
    const Rect r =
        intersect(Rect{rx - attrs.border_width - area_.x, ry - attrs.border_width - area_.y,
                       attrs.width + 2 * attrs.border_width, attrs.height + 2 * attrs.border_width},
                  bounds);
    if (r.w > 0) out.push_back(r);
  }
  return out;
}

void X11ScreenStream::black_out(ShmFrame& frame, const Rect& r) {
  const std::size_t stride = frame.shm.stride();
  for (int y = r.y; y < r.y + r.h; ++y) {
    auto* row =
        reinterpret_cast<std::uint32_t*>(frame.shm.bytes() + static_cast<std::size_t>(y) * stride) + r.x;
    std::fill(row, row + r.w, 0xFF000000u);
  }
}

void X11ScreenStream::wake() {
  const std::uint64_t one = 1;
  // The eventfd adds up its writes, so several wakes before the thread looks are cleared by a
  // single read.
  if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
}

void X11ScreenStream::fail(const std::string& error) {
  if (on_error_) on_error_(error);
}

void X11ScreenStream::run() {
  CapturePacer pacer(clock_, {.interval = CapturePacer::interval_of(config_.minimum_frame_interval),
                              .wakeable = wake_fd_ >= 0});
  excluded_ = filter_.excluded_window_ids;
  if (config_.shows_cursor) pointer_.wait_first_image(std::chrono::milliseconds(250));
  for (;;) {
    if (stop_.load()) return;
    if (!pump_events(pacer)) return fail("X11 capture failed: the connection to the X display was lost");
    const CapturePacer::Step step = pacer.next(config_.shows_cursor && pointer_watch_.load());
    if (step.kind == CapturePacer::Step::Kind::Wait) {
      // pump_events() has emptied Xlib's queue on this same pass, so sleeping on the socket leaves
      // no event waiting there.
      wait_for_events(step.timeout);
      continue;
    }
    const Outcome outcome = step.kind == CapturePacer::Step::Kind::Grab
                                ? screen_frame(step.whole, pacer.interval())
                                : pointer_frame(pacer.interval());
    if (outcome == Outcome::Ended) return;
    pacer.done(outcome, pointer_moved_);
  }
}

bool X11ScreenStream::pump_events(CapturePacer& pacer) {
  VIRELANT_CHECK_THREAD(capture_thread_);
  Display* dpy = display_.get();
  if (pointer_.take_image()) pacer.pointer_changed();
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (pointer_.note_event(event)) {
      pacer.pointer_moved_by_device();
    } else if (composer_.active()) {
      if (composer_.note_event(event, damage_event_base_)) pacer.screen_changed();
    } else if (event.type == damage_event_base_ + XDamageNotify) {
      pacer.screen_changed();
    }
  }
  if (display_.connection_lost()) return false;
  std::lock_guard lock(mutex_);
  // A new filter needs a frame even when nothing on the screen changes.
  if (pending_filter_) pacer.screen_changed();
  return true;
}

void X11ScreenStream::wait_for_events(std::optional<std::chrono::nanoseconds> timeout) {
  timespec wait{};
  if (timeout) {
    wait.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(timeout->count() % 1'000'000'000);
  }
  pollfd fds[2] = {{ConnectionNumber(display_.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  // Reading resets the count; otherwise ppoll would return at once from then on. X events are left
  // to pump_events().
  if (::ppoll(fds, 2, timeout ? &wait : nullptr, nullptr) > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count = 0;
    (void)::read(wake_fd_, &count, sizeof count);
  }
}

X11ScreenStream::Outcome X11ScreenStream::screen_frame(bool full, std::chrono::nanoseconds interval) {
  VIRELANT_CHECK_THREAD(capture_thread_);
  Display* dpy = display_.get();
  {
    std::lock_guard lock(mutex_);
    if (pending_filter_) {
      excluded_ = pending_filter_->excluded_window_ids;
      pending_filter_.reset();
      full = true;
    }
  }
  const bool composing = !excluded_.empty() && composing_available_;
  // Composing starts or ends as excluded windows come and go. If the composer cannot start, later
  // frames black the windows out instead. Either way the picture has a new source, so the frame is
  // read whole.
  if (composing != composer_.active()) {
    if (composing) {
      if (!composer_.start(dpy, root_, visual_, depth_, area_)) composing_available_ = false;
    } else {
      composer_.stop();
    }
    full = true;
  }
  std::vector<Rect> pointer_rects = pointer_changes();
  // The pointer goes on last, over the finished screen. Its old and new places join the damage so
  // that reused frames copy them too.
  const auto finish = [&](std::shared_ptr<ShmFrame> frame, std::vector<Rect> rects, bool whole) {
    if (config_.shows_cursor) pointer_.draw(*frame);
    if (!whole) rects.insert(rects.end(), pointer_rects.begin(), pointer_rects.end());
    deliver(std::move(frame), rects, whole, true);
  };
  const auto lost = [&](const char* error) {
    fail(display_.connection_lost() ? "X11 capture failed: the connection to the X display was lost" : error);
    return Outcome::Ended;
  };
  if (composer_.active()) {
    XDamageSubtract(dpy, damage_, None, None);
    const std::set<std::uint32_t> hidden(excluded_.begin(), excluded_.end());
    std::vector<Rect> changed = composer_.compose(hidden, full);
    if (changed.empty())
      return pointer_rects.empty() ? Outcome::Nothing : pointer_only(pointer_rects, interval);
    if (changed.size() > static_cast<std::size_t>(kMaxGrabRects)) changed.assign(1, bounding_box(changed));
    const bool whole = changed.size() == 1 && changed[0] == Rect{0, 0, area_.w, area_.h};
    auto frame = acquire(interval);
    if (!frame) return out_of_frames();
    if (whole) {
      start_whole(*frame);
    } else {
      catch_up(*frame);
    }
    bool grabbed = true;
    for (const Rect& r : changed) grabbed = grabbed && grab_rect(*frame, composer_.pixmap(), r, r.x, r.y);
    if (!grabbed) return lost("X11 capture failed: the composed screen could not be read");
    masks_.clear();
    finish(std::move(frame), std::move(changed), whole);
    return Outcome::Grabbed;
  }

  std::vector<Rect> rects;
  if (full) {
    XDamageSubtract(dpy, damage_, None, None);
  } else {
    rects = fetch_damage();
    if (rects.empty())
      return pointer_rects.empty() ? Outcome::Nothing : pointer_only(pointer_rects, interval);
  }
  std::vector<Rect> new_masks = excluded_.empty() ? std::vector<Rect>{} : excluded_areas(excluded_);
  // A window that moved leaves its black patch in latest_, and the damage need not cover all of
  // it, so the whole screen is read.
  if (new_masks != masks_) full = true;
  masks_ = std::move(new_masks);

  if (!full) {
    const std::int64_t frame_area = static_cast<std::int64_t>(area_.w) * area_.h;
    std::int64_t area = 0;
    // The rects of a region do not overlap, so the sum is exact. At 1920x1080 the limit is 829,440
    // pixels: a change of 1000x900 is read whole, one of 1000x800 in parts.
    for (const Rect& r : rects) area += static_cast<std::int64_t>(r.w) * r.h;
    if (area > static_cast<std::int64_t>(kFullGrabShare * static_cast<double>(frame_area))) full = true;
  }
  if (!latest_) full = true;
  auto frame = acquire(interval);
  if (!frame) return out_of_frames();
  bool ok = true;
  if (full) {
    start_whole(*frame);
    ok = grab_rect(*frame, Rect{0, 0, area_.w, area_.h});
  } else {
    catch_up(*frame);
    // The box is just what is read; `rects` keeps the separate parts for the sample's dirty list.
    if (rects.size() > static_cast<std::size_t>(kMaxGrabRects)) {
      ok = grab_rect(*frame, bounding_box(rects));
    } else {
      for (const Rect& r : rects) ok = ok && grab_rect(*frame, r);
    }
  }
  if (!ok) return lost("X11 capture failed: the screen could not be read (did its size change?)");
  // Partial grabs can bring a hidden window's pixels back, so this follows them too. It precedes
  // the pointer, which stays visible over the black.
  for (const Rect& m : masks_) black_out(*frame, m);

  if (full) rects.assign(1, Rect{0, 0, area_.w, area_.h});
  finish(std::move(frame), std::move(rects), full);
  return Outcome::Grabbed;
}

X11ScreenStream::Outcome X11ScreenStream::out_of_frames() {
  // No frame either because the stream stops or because memory ran out.
  if (!stop_.load()) fail("X11 capture failed: out of shared memory for frames");
  return Outcome::Ended;
}

std::vector<Rect> X11ScreenStream::pointer_changes() {
  std::vector<Rect> rects;
  pointer_moved_ = false;
  if (!config_.shows_cursor) return rects;
  const Rect shown = latest_ ? latest_->pointer : Rect{};
  // A pointer that moved gives its old and new place, one that changed shape on the spot gives
  // that place once, and one that left the area gives the old place.
  if (pointer_.refresh(area_, shown, latest_ ? latest_->pointer_image : 0)) {
    if (shown.w > 0) rects.push_back(shown);
    if (pointer_.place().w > 0 && !(pointer_.place() == shown)) rects.push_back(pointer_.place());
  }
  pointer_moved_ = !rects.empty();
  return rects;
}

X11ScreenStream::Outcome X11ScreenStream::pointer_frame(std::chrono::nanoseconds interval) {
  VIRELANT_CHECK_THREAD(capture_thread_);
  if (!latest_) return Outcome::Nothing;
  const std::vector<Rect> rects = pointer_changes();
  return rects.empty() ? Outcome::Nothing : pointer_only(rects, interval);
}

// Needs no grab, as catch_up() rebuilds the screen from latest_. Another frame is written, not the
// newest itself, because holders may still be reading that one.
X11ScreenStream::Outcome X11ScreenStream::pointer_only(const std::vector<Rect>& rects,
                                                       std::chrono::nanoseconds interval) {
  if (!latest_) return Outcome::Nothing;
  auto frame = acquire(interval);
  if (!frame) return out_of_frames();
  catch_up(*frame);
  pointer_.draw(*frame);
  deliver(std::move(frame), rects, false, false);
  return Outcome::Delivered;
}

void X11ScreenStream::deliver(std::shared_ptr<ShmFrame> frame, const std::vector<Rect>& rects, bool whole,
                              bool screen) {
  // Numbers start at 1, leaving 0 for unknown content. sequence_ and recent_ must advance
  // together, as changed_since() counts entries back from the newest number.
  ++sequence_;
  if (screen) ++screen_generation_;
  recent_.push_back(whole ? std::nullopt : std::optional(rects));
  while (recent_.size() > kDamageHistory) recent_.pop_front();
  frame->sequence = sequence_;
  // The former newest frame returns to the pool here if no holder has it.
  latest_ = std::move(frame);
  SampleBuffer sample;
  sample.type = SampleType::Screen;
  sample.frame_status = static_cast<int>(FrameStatus::Complete);
  sample.image = std::make_shared<ShmPixelBuffer>(latest_, static_cast<std::size_t>(area_.w),
                                                  static_cast<std::size_t>(area_.h));
  std::vector<DirtyRect> dirty;
  dirty.reserve(rects.size());
  for (const Rect& r : rects) dirty.push_back({double(r.x), double(r.y), double(r.w), double(r.h)});
  sample.dirty_rects = std::move(dirty);
  sample.screen_generation = screen_generation_;
  if (output_) output_(std::move(sample));
}

}  // namespace virelant::platform::screen_capture::x11_capture
