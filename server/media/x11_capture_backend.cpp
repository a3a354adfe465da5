/*
 * Captures one display and publishes each usable sample as a CapturedFrame in the slot given to
 * start. start picks the display, builds the stream and hands its callback a FrameContext of
 * shared state; on_sample then checks each sample, has take_pixels hold or copy the image, and
 * publishes it with its damage. CopyHistory remembers recent damage so that a reused pool buffer
 * needs only the changed rectangles, which works only if each gap in the samples is reported with
 * forget. running_ gates the callback, and stream_ is set only while a started stream is owned.
 */
#include "server/media/x11_capture_backend.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>

#include "shared/log/log.hpp"

namespace virelant::media {

namespace screen = platform::screen_capture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSettingsPath =
    "System Settings \u2192 Privacy & Security \u2192 Screen Recording";

// Formats ids for an error message: 3 and 7 give "[3, 7]", and an empty list gives "[]".
std::string join_ids(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// Windows of `content` whose id is in `ids`, in the content's order.
std::vector<std::uint32_t> windows_found(const screen::ShareableContent& content,
                                         const std::set<std::uint32_t>& ids) {
  std::vector<std::uint32_t> found;
  for (const auto& w : content.windows) {
    // Ids missing from the content are left out without a word, so callers compare the result's
    // size with the set's.
    if (ids.count(w.window_id)) found.push_back(w.window_id);
  }
  return found;
}

// The damage of the last frames copied out of one stream's image, so that a
// pooled buffer holding an older frame is brought up to date by copying what
// changed since, not the whole screen. Used by the stream's one callback
// thread only.
struct CopyHistory {
  // A buffer more than this many frames behind gets a whole copy.
  static constexpr std::size_t kFrames = 8;
  // Names an unbroken run of frames. A buffer tagged with another source cannot be patched from
  // this history.
  std::uint64_t source = next_source();
  std::uint64_t sequence = 0;
  // Damage of frames sequence - size + 1 .. sequence; none: all of it.
  std::deque<std::optional<std::vector<DamageRect>>> recent;
  std::size_t width = 0, height = 0, stride = 0;

  // One counter for the whole process, so two streams, or one stream before and after forget, do
  // not share a number.
  static std::uint64_t next_source() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }
  // Content seen no more: no buffer can be brought up to date from here.
  void forget() {
    source = next_source();
    recent.clear();
  }
  // Records the frame about to be copied; its tag.
  ContentTag record(std::size_t w, std::size_t h, std::size_t s, const ConvertedDamage& damage) {
    // Byte offsets depend on the width and stride, so a buffer from another geometry must not be
    // patched.
    if (w != width || h != height || s != stride) {
      forget();
      width = w;
      height = h;
      stride = s;
    }
    ++sequence;
    // Unknown damage is kept as an empty optional, not as an empty list, which would mean that
    // nothing changed.
    recent.push_back(damage.valid ? std::optional(damage.rects) : std::nullopt);
    while (recent.size() > kFrames) recent.pop_front();
    return {source, sequence};
  }
  // The rectangles that changed after `tag`, or none when unknown.
  std::optional<std::vector<DamageRect>> changed_since(ContentTag tag) const {
    // Also refuses a tag that is not older than the current frame, and thus keeps the subtraction
    // from wrapping.
    if (tag.source != source || tag.sequence >= sequence || sequence - tag.sequence > recent.size())
      return std::nullopt;
    std::vector<DamageRect> out;
    // recent ends with the current frame. With sequence 10, a tag at 7 and 8 entries, the loop
    // starts at index 5 and joins the damage of frames 8, 9 and 10.
    for (std::size_t i = recent.size() - (sequence - tag.sequence); i < recent.size(); ++i) {
      // One frame with unknown damage makes the whole span unknown, so the caller must copy
      // everything.
      if (!recent[i]) return std::nullopt;
      out.insert(out.end(), recent[i]->begin(), recent[i]->end());
    }
    return out;
  }
};

// What the stream's callback needs, held by shared ownership so that it does not depend on the
// backend's lifetime. Each start makes a new context and with it a fresh history.
struct FrameContext {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<LatestFrameSlot> slot;
  std::shared_ptr<SharedCaptureStatus> status;
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<CopyHistory> history = std::make_shared<CopyHistory>();
};

// Unlocks a retained image once the last frame holding it is gone.
struct HeldImage {
  // The buffer must already be locked; this object takes over the duty to unlock it. Copying is
  // deleted because a second owner would unlock twice.
  explicit HeldImage(std::shared_ptr<screen::PixelBuffer> locked) : image(std::move(locked)) {}
  HeldImage(const HeldImage&) = delete;
  HeldImage& operator=(const HeldImage&) = delete;
  ~HeldImage() { image->unlock(); }
  std::shared_ptr<screen::PixelBuffer> image;
};

// The locked pixel buffer as a frame: held when the stream allows it,
// otherwise copied; nothing when it is not a usable BGRA image.
std::optional<std::pair<BgraData, std::pair<std::uint32_t, std::uint32_t>>> take_pixels(
    const std::shared_ptr<screen::PixelBuffer>& held, BufferPool& pool, CopyHistory& history,
    const std::optional<std::vector<screen::DirtyRect>>& dirty, ConvertedDamage& damage) {
  screen::PixelBuffer& image = *held;
  if (image.pixel_format() != screen::PixelFormat::Bgra) return std::nullopt;
  if (!image.lock_read_only()) return std::nullopt;
  // Unlocks on each early return below. The held path disarms it by clearing the pointer.
  struct Unlock {
    screen::PixelBuffer* image;
    ~Unlock() {
      if (image) image->unlock();
    }
  } unlock{&image};
  const std::size_t width = image.width(), height = image.height(), stride = image.bytes_per_row();
  const std::uint8_t* base = image.base_address();
  // Checked before the sizes are narrowed to 32 bits, where a larger value would silently wrap.
  if (width > std::numeric_limits<std::uint32_t>::max() ||
      height > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  std::size_t length = 0;
  if (__builtin_mul_overflow(stride, height, &length)) return std::nullopt;
  // The stride may exceed 4 * width because rows can be padded, but not fall below it. The buffer
  // must also hold all stride * height bytes, as the copies and the held span rely on that.
  if (width < 1 || height < 1 || stride < 4 * width || !base || image.data_size() < length)
    return std::nullopt;
  damage = convert_dirty_rects(dirty, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  const std::pair size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (image.retainable()) {
    // The pooled copies no longer follow the image: the next copy is whole.
    history.forget();
    // The unlock passes from the guard to HeldImage, so the base address stays valid for as long
    // as the frame's buffer keeps its owner.
    unlock.image = nullptr;
    auto owner = std::make_shared<const HeldImage>(held);
    return std::pair{BgraData{FrameBuffer(std::span(base, length), std::move(owner)), stride}, size};
  }
  // Recorded before changed_since is asked, so the current frame's own damage is part of the
  // answer. A buffer last filled one frame ago then needs just this frame's rectangles.
  const ContentTag tag = history.record(width, height, stride, damage);
  FrameBuffer bytes = pool.acquire(length);
  if (const auto changed = history.changed_since(bytes.content_tag())) {
    for (const DamageRect& r : *changed) {
      // The first byte of the rectangle at 4 bytes a pixel: x 10, y 2 and a stride of 5120 give
      // 10240 + 40 = 10280.
      const std::size_t offset = static_cast<std::size_t>(r.y) * stride + 4ull * r.x;
      for (std::uint32_t row = 0; row < r.height; ++row) {
        // Stays inside both buffers because convert_dirty_rects has clamped the rectangles to the
        // image size.
        std::memcpy(bytes.data() + offset + row * stride, base + offset + row * stride, 4ull * r.width);
      }
    }
  } else {
    std::memcpy(bytes.data(), base, length);
  }
  // Set after the copy, so the tag describes what the buffer now holds. The next user of this
  // buffer relies on it to know what is out of date.
  bytes.set_content_tag(tag);
  return std::pair{BgraData{std::move(bytes), stride}, size};
}

// Runs for each sample the stream delivers. A sample either ends in one publish, or is dropped,
// and drops after the first check also clear the copy history.
void on_sample(const FrameContext& ctx, screen::SampleBuffer sample) {
  if (sample.type != screen::SampleType::Screen || !ctx.running->load(std::memory_order_acquire)) return;
  if (sample.frame_status) {
    switch (*sample.frame_status) {
      case static_cast<int>(screen::FrameStatus::Idle):
      case static_cast<int>(screen::FrameStatus::Blank):
      case static_cast<int>(screen::FrameStatus::Suspended):
      case static_cast<int>(screen::FrameStatus::Stopped):
        // This sample's damage is not recorded, so older buffers could miss a change. Forgetting
        // makes the next copy a whole one.
        ctx.history->forget();
        return;
      default:
        break;
    }
  }
  const auto t0 = Clock::now();
  const std::uint64_t wall = wall_clock_ms();
  auto& stats = *ctx.slot->stats();
  // Moved out first so that the image survives the reset of the sample below.
  std::shared_ptr<screen::PixelBuffer> image = std::move(sample.image);
  if (!image) {
    ctx.history->forget();
    stats.callback_failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto t1 = Clock::now();
  std::optional<std::vector<screen::DirtyRect>> dirty = std::move(sample.dirty_rects);
  const std::uint64_t screen_generation = sample.screen_generation;
  const auto read_time = Clock::now() - t1;
  // Lets go of the rest of the sample before the copy. Anything needed from it must be read above
  // this line.
  sample = {};

  const auto t2 = Clock::now();
  ConvertedDamage damage;
  auto copied = take_pixels(image, *ctx.pool, *ctx.history, dirty, damage);
  // Drops this function's reference. A held image lives on through the HeldImage inside the
  // frame's buffer.
  image.reset();
  const auto copy_duration = Clock::now() - t2;
  if (!copied) {
    ctx.history->forget();
    stats.callback_failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto [width, height] = copied->second;
  // Covers only taking the rectangles out of the sample; converting them happens in take_pixels
  // and counts as copy time.
  const auto damage_duration = read_time;

  const auto capture_duration = Clock::now() - t0;
  stats.frames_delivered.fetch_add(1, std::memory_order_relaxed);
  stats.callback_micros_total.fetch_add(
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(capture_duration).count()),
      std::memory_order_relaxed);
  stats.callback_samples.fetch_add(1, std::memory_order_relaxed);
  // The real image size replaces the display size that start reported, as the two can differ.
  ctx.status->update([&](CaptureBackendStatus& s) {
    s.width = width;
    s.height = height;
  });

  CapturedFrame frame;
  frame.damage = std::move(damage.rects);
  frame.damage_valid = damage.valid;
  frame.damage_duration = damage_duration;
  frame.native_dirty_rect_count = damage.native_dirty_rect_count;
  frame.data = std::move(copied->first);
  frame.callback_at = t0;
  frame.capture_duration = capture_duration;
  frame.copy_duration = copy_duration;
  frame.wall_ms = wall;
  frame.width = width;
  frame.height = height;
  frame.screen_generation = screen_generation;
  ctx.slot->publish(std::move(frame));
}

}  // namespace

// Converts fractional rectangles to whole pixels, all or nothing: if a single one is unusable the
// result is marked invalid and emptied, because a partial list would hide a change. A missing list
// returns the default result, while an empty list is valid and means that nothing changed.
ConvertedDamage convert_dirty_rects(const std::optional<std::vector<screen::DirtyRect>>& dirty,
                                    std::uint32_t width, std::uint32_t height) {
  ConvertedDamage out;
  if (!dirty) return out;
  const double wf = width, hf = height;
  out.rects.reserve(dirty->size());
  for (const auto& r : *dirty) {
    // Written as !(width > 0) so that NaN is refused as well as zero and negative sizes.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
        !(r.width > 0) || !(r.height > 0)) {
      continue;
    }
    // Rounds outward so that partly touched pixels are included, then clips: x 10.4 with width 5.2
    // becomes 10 to 16, and x -3 with width 10 becomes 0 to 7.
    const double x0 = std::clamp(std::floor(r.x), 0.0, wf),
                 x1 = std::clamp(std::ceil(r.x + r.width), 0.0, wf);
    const double y0 = std::clamp(std::floor(r.y), 0.0, hf),
                 y1 = std::clamp(std::ceil(r.y + r.height), 0.0, hf);
    // A rectangle wholly outside the image is empty after clipping. Skipping it makes the counts
    // differ below, so the whole list becomes invalid.
    if (!(x1 > x0) || !(y1 > y0)) continue;
    out.rects.push_back({static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                         static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
  }
  out.valid = out.rects.size() == dirty->size();
  if (!out.valid) out.rects.clear();
  out.native_dirty_rect_count = out.valid ? out.rects.size() : 0;
  return out;
}

// A rate of 0 is raised to 1, as the frame interval divides by it. The flag, status and pool are
// shared because stream callbacks hold them too.
X11CaptureBackend::X11CaptureBackend(std::uint32_t target_fps,
                                     std::shared_ptr<screen::ScreenCaptureService> service)
    : target_fps_(std::max<std::uint32_t>(target_fps, 1)),
      service_(std::move(service)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      status_(std::make_shared<SharedCaptureStatus>("BGRA")),
      // Two idle frames are enough to keep a running capture from
      // allocating; each one is a whole screen.
      pool_(std::make_shared<BufferPool>(2)) {}

X11CaptureBackend::~X11CaptureBackend() { (void)stop(); }

// Does nothing when a stream is already owned, and then the given slot is not used. Each failure
// returns before stream_ is set, so start can be called again.
VoidResult X11CaptureBackend::start(std::shared_ptr<LatestFrameSlot> slot) {
  const auto owner = owner_.scope();
  if (stream_) return {};
  // Missing access does not stop the start; it only adds a hint to the error if the displays
  // cannot be listed.
  const std::string hint =
      service_->preflight_screen_capture_access() ? std::string() : std::string(kScreenRecordingHint);
  auto content = service_->shareable_content();
  if (!content) {
    return std::unexpected("ScreenCaptureKit could not enumerate displays: " + content.error() + "." + hint);
  }
  // Points into content->displays, so content must outlive it.
  const screen::ShareableDisplay* chosen = nullptr;
  const auto find = [&](std::uint32_t id) -> const screen::ShareableDisplay* {
    for (const auto& d : content->displays) {
      if (d.display_id == id) return &d;
    }
    return nullptr;
  };
  if (desired_display_) {
    chosen = find(*desired_display_);
    if (!chosen) {
      logging::log_warn(fmt::format("[screen-capture] requested display {} no longer exists; falling back",
                                    *desired_display_));
    }
  }
  if (!chosen) {
    // The order is the requested display, then the main one, then the first listed. An empty list
    // is an error.
    chosen = find(service_->main_display_id());
    if (!chosen && !content->displays.empty()) chosen = &content->displays.front();
    if (!chosen) return std::unexpected(std::string("ScreenCaptureKit found no displays to capture"));
  }
  const std::uint32_t width = chosen->width, height = chosen->height;

  std::vector<std::uint32_t> excluded;
  if (!excluded_window_ids_.empty()) {
    const std::set<std::uint32_t> ids(excluded_window_ids_.begin(), excluded_window_ids_.end());
    excluded = windows_found(*content, ids);
    // Compared with the set, so an id given twice does not look missing. Unlike
    // set_privacy_excluded_window_ids, a missing window here only warns, and the capture starts
    // without excluding it.
    if (excluded.size() != ids.size()) {
      logging::log_warn("[privacy-screen] some overlay windows were not found after capture restart");
    }
  }
  const screen::ContentFilter filter{chosen->display_id, excluded};
  screen::StreamConfiguration config;
  config.width = width;
  config.height = height;
  config.pixel_format = screen::PixelFormat::Bgra;
  // The shortest time between frames: 60 a second gives 16,666,666 ns.
  config.minimum_frame_interval =
      std::chrono::nanoseconds(1'000'000'000) / std::max<std::uint32_t>(target_fps_, 1);
  config.queue_depth = 2;
  config.shows_cursor = true;

  // Captures the shared flag and status instead of `this`. It does not clear stream_, so after
  // such an error stop must be called before start builds a new stream.
  auto stream = service_->create_stream(
      filter, config, [running = running_, status = status_](const std::string& error) {
        running->store(false, std::memory_order_seq_cst);
        const std::string message = "ScreenCaptureKit stream stopped: " + error +
                                    ". Verify Screen Recording permission in " + std::string(kSettingsPath) +
                                    ".";
        logging::log_error("[screen-capture] backend=screencapturekit error=\"" + message + "\"");
        status->update([&](CaptureBackendStatus& s) {
          s.running = false;
          s.last_error = message;
        });
      });
  if (!stream) return std::unexpected(std::string("ScreenCaptureKit rejected the screen output handler"));
  FrameContext ctx{running_, std::move(slot), status_, pool_};
  if (!stream->add_stream_output(
          [ctx = std::move(ctx)](screen::SampleBuffer sample) { on_sample(ctx, std::move(sample)); })) {
    return std::unexpected(std::string("ScreenCaptureKit rejected the screen output handler"));
  }
  // Passes on a choice made by set_viewers_streaming before this stream existed.
  stream->set_pointer_watch(viewers_streaming_);
  // Set before start_capture because on_sample drops samples while the flag is false, and the
  // first one may come before that call returns. A failed start sets it back.
  running_->store(true, std::memory_order_seq_cst);
  if (auto started = stream->start_capture(); !started) {
    running_->store(false, std::memory_order_seq_cst);
    return std::unexpected("ScreenCaptureKit failed to start: " + started.error() +
                           ". Grant Screen Recording access in " + std::string(kSettingsPath));
  }
  status_->update([&](CaptureBackendStatus& s) {
    s.running = true;
    s.width = width;
    s.height = height;
    s.last_error.reset();
  });
  stream_ = std::move(stream);
  capture_display_ = chosen->display_id;
  return {};
}

// The flag goes down first, so samples that arrive during the shutdown are dropped. Calling it
// without a stream only updates the flag and the status.
VoidResult X11CaptureBackend::stop() {
  const auto owner = owner_.scope();
  running_->store(false, std::memory_order_seq_cst);
  VoidResult result;
  // Moved into a local so that this object lets the stream go even when stop_capture reports an
  // error.
  if (auto stream = std::move(stream_)) {
    if (auto stopped = stream->stop_capture(); !stopped) {
      result = std::unexpected("ScreenCaptureKit failed to stop cleanly: " + stopped.error());
    }
  }
  status_->update([](CaptureBackendStatus& s) { s.running = false; });
  return result;
}

// Remembered even without a stream, so that the next start can apply it.
void X11CaptureBackend::set_viewers_streaming(bool streaming) {
  const auto owner = owner_.scope();
  viewers_streaming_ = streaming;
  if (stream_) stream_->set_pointer_watch(streaming);
}

// Replaces the excluded windows of the running capture. It is strict: each id must be found and
// the display must still be there, or the filter in use stays as it was. An empty list removes the
// exclusions.
VoidResult X11CaptureBackend::set_privacy_excluded_window_ids(const std::vector<std::uint32_t>& window_ids) {
  const auto owner = owner_.scope();
  if (!stream_) return std::unexpected(std::string("ScreenCaptureKit stream is not running"));
  if (!capture_display_) return std::unexpected(std::string("ScreenCaptureKit capture display is unknown"));
  auto content = service_->shareable_content();
  if (!content) return std::unexpected("could not enumerate windows for exclusion: " + content.error());
  const bool display_present = std::any_of(content->displays.begin(), content->displays.end(),
                                           [&](const auto& d) { return d.display_id == *capture_display_; });
  if (!display_present)
    return std::unexpected(std::string("captured display disappeared while updating exclusion"));
  const std::set<std::uint32_t> ids(window_ids.begin(), window_ids.end());
  const auto found = windows_found(*content, ids);
  if (found.size() != ids.size()) {
    std::vector<std::uint32_t> missing;
    const std::set<std::uint32_t> have(found.begin(), found.end());
    // Collects the absent ids for the message: with 5 and 9 asked for and only 5 present, it names
    // [9].
    for (const std::uint32_t id : ids) {
      if (!have.count(id)) missing.push_back(id);
    }
    return std::unexpected("ScreenCaptureKit could not find overlay window IDs " + join_ids(missing));
  }
  if (auto updated = stream_->update_content_filter(screen::ContentFilter{*capture_display_, found});
      !updated) {
    return std::unexpected("ScreenCaptureKit rejected Privacy Screen exclusion: " + updated.error());
  }
  // Stored only after the stream has accepted the filter. start reads this list to exclude the
  // same windows after a restart.
  excluded_window_ids_ = window_ids;
  logging::log_info(fmt::format("[privacy-screen] capture_excluded_window_count={}", found.size()));
  return {};
}

}  // namespace virelant::media
