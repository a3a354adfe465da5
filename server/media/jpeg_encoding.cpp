/*
 * Turns BGRA pixels into JPEG bytes, for a whole frame, a frame scaled to fit limits, or one
 * rectangle of the output. The frame and patch functions check sizes, scale where needed and end
 * in encode_bgra_to_jpeg, unless a patch cache takes an unscaled patch. A big enough picture is
 * cut into strips that the asking thread and the strip workers compress at once, and join_strips
 * makes them one JPEG. Compressors come from one shared pool and must stay leased until their
 * output has been copied, because it lives in their buffers.
 */
#include "server/media/jpeg_encoding.hpp"

#include <turbojpeg.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "server/media/jpeg_patch_cache.hpp"

namespace virelant::media {

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time cannot make a duration negative.
std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// Compressors and their worst-case output buffers are shared by all encoding
// threads: an encode borrows one and gives it back, so there are only as
// many as encodes ever ran at once, not one per pool thread (a full-screen
// buffer is several MiB).
struct TurboCompressor {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;

  // tjInitCompress gives null on failure; that passes here and compress_into reports it on use.
  TurboCompressor() : handle(tjInitCompress()) {}
  ~TurboCompressor() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
  // A copy would free the same handle and buffer twice.
  TurboCompressor(const TurboCompressor&) = delete;
  TurboCompressor& operator=(const TurboCompressor&) = delete;

  // Only ever grows, so a pooled compressor soon fits the usual picture without allocating. The
  // old contents are dropped, as an encode writes its output from the start. After a failed
  // allocation capacity is 0, so the next call tries again.
  bool reserve(unsigned long size) {
    if (size <= capacity) return true;
    if (buffer) tjFree(buffer);
    buffer = tjAlloc(static_cast<int>(std::min<unsigned long>(size, std::numeric_limits<int>::max())));
    capacity = buffer ? size : 0;
    return buffer != nullptr;
  }
};

// Large pictures are encoded as horizontal strips at once, each with its own
// compressor. Smaller ones are not worth the hand-offs (they cost a few per
// cent of CPU).
constexpr std::uint32_t kMaxStrips = 4;
// 1280x720 has 921600 pixels and stays whole; 1920x1080 has 2073600 and is split when there are
// workers.
constexpr std::uint64_t kMinSplitPixels = 1024 * 1024;
// Idle compressors kept beyond this are freed: more than two encodes at once
// are rare (the shared encoder joins Viewers that want the same image), and
// the extra compressors of a picture in strips are cheap to make again
// beside its encode, but each kept one holds its output buffer.
constexpr std::size_t kIdleCompressors = 2;

// Lends compressors through a Lease, whose destructor brings them back on every way out of an
// encode, an exception included.
class CompressorPool {
 public:
  struct Lease {
    explicit Lease(std::unique_ptr<TurboCompressor> c) : compressor(std::move(c)) {}
    // Moving empties the source's pointer, and give_back ignores null, so a compressor passed
    // along by moves is returned once.
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    std::unique_ptr<TurboCompressor> compressor;
    ~Lease() { pool().give_back(std::move(compressor)); }
    TurboCompressor* operator->() const { return compressor.get(); }
  };

  static CompressorPool& pool() {
    static CompressorPool instance;
    return instance;
  }

  // Takes the compressor returned last, or makes a new one when none is idle. It does not wait for
  // one to come back, and a new one is made after the lock is released.
  Lease take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return Lease{std::move(c)};
      }
    }
    return Lease{std::make_unique<TurboCompressor>()};
  }

 private:
  void give_back(std::unique_ptr<TurboCompressor> c) {
    if (!c) return;
    std::lock_guard lock(mutex_);
    // Above the limit the pointer is not stored, so c frees the compressor and its buffer as it
    // goes out of scope.
    if (idle_.size() < kIdleCompressors) idle_.push_back(std::move(c));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<TurboCompressor>> idle_;
};

// True means the product did not fit; out then holds a wrapped value that must not be used.
bool mul_overflows(std::size_t a, std::size_t b, std::size_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

// A sum past 32 bits becomes the largest value, so a rectangle at 1 with width 0xFFFFFFFF ends far
// beyond a 1280 pixel output instead of at 0.
std::uint32_t saturating_end(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint32_t>::max() : out;
}

inline std::uint8_t round_byte(float v) {
  // Round half away from zero; v is never negative here. v - trunc(v) is
  // exact in single precision, unlike v + 0.5f.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const int whole = static_cast<int>(v);
  // 254.5 gives 255 and 254.4 gives 254. The checks above keep whole between 0 and 254, so adding
  // 1 cannot wrap the byte.
  return static_cast<std::uint8_t>(whole + ((v - static_cast<float>(whole)) >= 0.5f ? 1 : 0));
}

// A few threads that encode the strips of large pictures beside the thread
// that asked (which encodes the first strip itself). They only ever run
// strip encodes, which wait for nothing, so a full queue cannot deadlock.
class StripWorkers {
 public:
  static StripWorkers& get() {
    static StripWorkers workers;
    return workers;
  }
  std::uint32_t count() const { return static_cast<std::uint32_t>(threads_.size()); }
  // The job may refer to the caller's locals, but then the caller must wait for it, as
  // encode_bgra_to_jpeg_in_strips does with its latch.
  void run(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  StripWorkers() {
    // hardware_concurrency may report 0 when the count is unknown. Eight cores give 3 workers, two
    // give 1, and a single core gives none, which makes strips_for keep pictures whole.
    const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::uint32_t n = std::min(kMaxStrips - 1, cores / 2);
    for (std::uint32_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~StripWorkers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // A worker leaves only once the queue is empty, so jobs queued before the stop still run
        // and release those who wait for them.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, or the strips would be encoded one after another.
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One picture into the compressor's own buffer; the JPEG stays valid until
// the compressor's next use.
std::expected<std::span<const std::uint8_t>, std::string> compress_into(
    TurboCompressor& tj, std::span<const std::uint8_t> bytes, std::size_t stride, std::uint32_t width,
    std::uint32_t height, int subsampling, std::uint8_t quality) {
  // Without a handle there is nothing to ask for the cause, so the library's global error text is
  // used.
  if (!tj.handle) return std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(nullptr));
  // The largest size a JPEG of this shape can take, or -1 for arguments the library refuses.
  const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsampling);
  if (worst == static_cast<unsigned long>(-1) || !tj.reserve(worst)) {
    return std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(tj.handle));
  }
  // Goes in as the room in the buffer and comes out as the JPEG's length. TJFLAG_NOREALLOC forbids
  // the library to grow the buffer, which is why the worst case is reserved first; a buffer
  // replaced inside the call would leave capacity out of step.
  unsigned long size = tj.capacity;
  // The encoder reads rows through the stride itself, so a padded frame
  // needs no tightly packed copy.
  const int rc = tjCompress2(tj.handle, bytes.data(), static_cast<int>(width), static_cast<int>(stride),
                             static_cast<int>(height), TJPF_BGRX, &tj.buffer, &size, subsampling, quality,
                             TJFLAG_NOREALLOC);
  if (rc != 0) return std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(tj.handle));
  return std::span<const std::uint8_t>(tj.buffer, size);
}

// As many strips as the picture is worth and threads can take.
std::uint32_t strips_for(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels < kMinSplitPixels) return 1;
  // The asking thread encodes a strip too, hence one more than the workers.
  return std::min(kMaxStrips, StripWorkers::get().count() + 1);
}

}  // namespace

// Walks the header segments up to the scan and notes the places join_strips needs. There is no
// result when the start or end marker is missing, when a segment runs past the end, or when no
// baseline frame header (0xC0) comes before the scan, as in a progressive JPEG.
std::optional<JpegLayout> jpeg_layout(std::span<const std::uint8_t> j) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8 || j[j.size() - 2] != 0xFF || j[j.size() - 1] != 0xD9)
    return std::nullopt;
  JpegLayout out;
  std::size_t pos = 2;
  while (pos + 4 <= j.size()) {
    if (j[pos] != 0xFF) return std::nullopt;
    const std::uint8_t marker = j[pos + 1];
    const std::size_t length = (static_cast<std::size_t>(j[pos + 2]) << 8) | j[pos + 3];
    // The length counts its own two bytes but not the marker: a segment at 20 with length 4 puts
    // the next marker at 26.
    if (length < 2 || pos + 2 + length > j.size()) return std::nullopt;
    if (marker == 0xC0) {
      if (length < 8) return std::nullopt;
      // Marker and length take two bytes each and the sample precision one, so the height starts
      // at the fifth, high byte first.
      out.height_at = pos + 5;
    } else if (marker == 0xDD) {
      if (length != 4) return std::nullopt;
      out.restart_interval = static_cast<std::uint16_t>((j[pos + 4] << 8) | j[pos + 5]);
    } else if (marker == 0xDA) {
      if (out.height_at == 0) return std::nullopt;
      out.scan_header = pos;
      out.data = pos + 2 + length;
      // Stops before the two bytes of the end marker; join_strips writes its own.
      out.end = j.size() - 2;
      return out.data <= out.end ? std::optional(out) : std::nullopt;
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

// Only the first strip's tables and frame header are kept, so the caller must encode all strips
// with the same width, quality and subsampling. The height is that of the whole picture. A strip
// that jpeg_layout cannot read gives no result.
std::optional<std::vector<std::uint8_t>> join_strips(std::span<const std::span<const std::uint8_t>> strips,
                                                     std::uint32_t height, std::uint16_t restart_interval) {
  if (strips.empty() || height > 65535) return std::nullopt;
  std::vector<JpegLayout> layouts;
  std::size_t total = 0;
  for (const auto& strip : strips) {
    const auto layout = jpeg_layout(strip);
    if (!layout) return std::nullopt;
    layouts.push_back(*layout);
    total += layout->end - layout->data + 2;
  }
  const auto& first = layouts.front();
  std::vector<std::uint8_t> out;
  out.reserve(first.data + 6 + total + 2);
  // The first strip's headers with the whole height, then the restart
  // interval: every strip but the last holds exactly that many MCUs.
  out.insert(out.end(), strips[0].begin(),
             strips[0].begin() + static_cast<std::ptrdiff_t>(first.scan_header));
  // The first strip's header holds its own height, say 272, and a decoder would stop there. A
  // height of 1080 is written as 0x04 0x38.
  out[first.height_at] = static_cast<std::uint8_t>(height >> 8);
  out[first.height_at + 1] = static_cast<std::uint8_t>(height);
  const std::uint8_t dri[] = {0xFF,
                              0xDD,
                              0x00,
                              0x04,
                              static_cast<std::uint8_t>(restart_interval >> 8),
                              static_cast<std::uint8_t>(restart_interval)};
  // Placed before the scan header, since a decoder must know the interval when the scan starts.
  out.insert(out.end(), std::begin(dri), std::end(dri));
  out.insert(out.end(), strips[0].begin() + static_cast<std::ptrdiff_t>(first.scan_header),
             strips[0].begin() + static_cast<std::ptrdiff_t>(first.end));
  // Each strip's data starts with fresh DC predictions and ends padded to a
  // byte, just as a restart marker requires.
  for (std::size_t i = 1; i < strips.size(); ++i) {
    out.push_back(0xFF);
    // Restart markers count from 0xD0 to 0xD7 and start over; four strips have 0xD0, 0xD1 and 0xD2
    // between them.
    out.push_back(static_cast<std::uint8_t>(0xD0 + (i - 1) % 8));
    out.insert(out.end(), strips[i].begin() + static_cast<std::ptrdiff_t>(layouts[i].data),
               strips[i].begin() + static_cast<std::ptrdiff_t>(layouts[i].end));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_to_jpeg(std::span<const std::uint8_t> bytes,
                                                                          std::size_t stride,
                                                                          std::uint32_t width,
                                                                          std::uint32_t height,
                                                                          std::uint8_t quality) {
  if (width > 65535) return std::unexpected(fmt::format("capture width {} exceeds JPEG limit", width));
  if (height > 65535) return std::unexpected(fmt::format("capture height {} exceeds JPEG limit", height));
  // The last row needs only its pixels, not a whole stride: a part of a
  // larger frame is encoded in place.
  std::size_t needed = 0;
  if (mul_overflows(stride, height, &needed))
    return std::unexpected(std::string("BGRA frame dimensions overflow"));
  // A part 100 pixels wide and 10 high in a frame with a stride of 1600 bytes needs 9 x 1600 + 400
  // = 14800 bytes. With a height of 0 the subtraction would wrap, so it is skipped;
  // encode_bgra_to_jpeg_in_strips refuses empty pictures.
  if (height > 0) needed = needed - stride + 4ull * width;
  if (stride < 4ull * width || bytes.size() < needed) {
    return std::unexpected(
        fmt::format("invalid BGRA frame: {}x{}, stride={}, bytes={}", width, height, stride, bytes.size()));
  }
  return encode_bgra_to_jpeg_in_strips(bytes, stride, width, height, quality, strips_for(width, height));
}

// The strip count is an upper bound: fewer are used when the picture has too few MCU rows or a
// restart interval would not fit its 16 bits. The size checks are repeated because this can be
// called directly.
std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_to_jpeg_in_strips(
    std::span<const std::uint8_t> bytes, std::size_t stride, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality, std::uint32_t strips) {
  std::size_t needed = 0;
  if (width == 0 || height == 0 || width > 65535 || height > 65535 ||
      mul_overflows(stride, height, &needed) || stride < 4ull * width ||
      bytes.size() < needed - stride + 4ull * width) {
    return std::unexpected(
        fmt::format("invalid BGRA frame: {}x{}, stride={}, bytes={}", width, height, stride, bytes.size()));
  }
  // Below 90 colour is kept at half resolution both ways and an MCU covers 16x16 pixels; from 90
  // up it keeps full resolution and an MCU is 8x8.
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  const std::uint32_t mcu = subsampling == TJSAMP_420 ? 16 : 8;
  // Whole MCU rows in every strip but the last; a restart interval counts
  // MCUs in 16 bits.
  const std::uint32_t mcu_rows = (height + mcu - 1) / mcu;
  const std::uint32_t mcus_per_row = (width + mcu - 1) / mcu;
  // A strip needs at least one MCU row, and a request for 0 becomes 1.
  strips = std::clamp<std::uint32_t>(strips, 1, std::min(kMaxStrips, mcu_rows));
  // 1920x1080 at quality 85 has 68 MCU rows. Four strips get 17 each, or 272 pixel rows, so they
  // start at 0, 272, 544 and 816 and the last has 264 rows.
  const std::uint32_t rows_per = (mcu_rows + strips - 1) / strips * mcu;
  // 65535x256 at quality 90 would put 8 rows of 8192 MCUs in a strip. That is 65536, one too many,
  // so the picture is encoded whole.
  if (strips > 1 && static_cast<std::uint64_t>(rows_per / mcu) * mcus_per_row > 65535) strips = 1;
  // Rounding up can use the rows early: 5 MCU rows in 4 strips make 2 each, and 3 strips cover
  // them. A fourth would start below the picture and height - top would wrap.
  strips = strips == 1 ? 1 : (height + rows_per - 1) / rows_per;

  // Held until the function returns: parts points into these compressors' buffers, and one given
  // back early could be overwritten by another encode.
  std::vector<CompressorPool::Lease> leases;
  leases.reserve(strips);
  for (std::uint32_t i = 0; i < strips; ++i) leases.push_back(CompressorPool::pool().take());
  std::vector<std::expected<std::span<const std::uint8_t>, std::string>> parts(
      strips, std::unexpected(std::string("not encoded")));
  // Each strip writes its own element of parts, which no longer changes size, so the threads need
  // no lock.
  const auto encode_strip = [&](std::uint32_t i) {
    const std::uint32_t top = strips == 1 ? 0 : i * rows_per;
    const std::uint32_t rows = strips == 1 ? height : std::min(rows_per, height - top);
    parts[i] = compress_into(*leases[i].compressor, bytes.subspan(static_cast<std::size_t>(top) * stride),
                             stride, width, rows, subsampling, quality);
  };
  if (strips == 1) {
    encode_strip(0);
    if (!parts[0]) return std::unexpected(std::move(parts[0].error()));
    return std::vector<std::uint8_t>(parts[0]->begin(), parts[0]->end());
  }
  std::latch done(strips - 1);
  for (std::uint32_t i = 1; i < strips; ++i) {
    // i is copied because the loop moves on before the job runs; the rest is taken by reference
    // and must outlive the job.
    StripWorkers::get().run([&, i] {
      // A failure leaves the strip "not encoded"; the asker must be released
      // either way.
      try {
        encode_strip(i);
      } catch (...) {
      }
      done.count_down();
    });
  }
  try {
    encode_strip(0);
  } catch (...) {
    // The workers still write into this frame's locals.
    done.wait();
    throw;
  }
  // Only now may parts be read; the latch also makes the workers' writes visible to this thread.
  done.wait();
  std::vector<std::span<const std::uint8_t>> ok;
  for (auto& part : parts) {
    // One failed strip fails the picture, with the error of the topmost one.
    if (!part) return std::unexpected(std::move(part.error()));
    ok.push_back(*part);
  }
  // For the 1920x1080 picture this is 17 x 120 = 2040. The check against 65535 above keeps the
  // cast from losing bits.
  auto joined = join_strips(ok, height, static_cast<std::uint16_t>(rows_per / mcu * mcus_per_row));
  if (!joined) return std::unexpected(std::string("JPEG encode failed: the strips could not be joined"));
  return std::move(*joined);
}

// Fits the picture inside both limits and keeps its shape. It does not enlarge, and a limit of 0
// leaves the size alone. 2560x1440 within 1280x1000 takes the smaller of 0.5 and 0.69 and becomes
// 1280x720.
OutputSize scaled_output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                              std::uint32_t max_height) {
  if (max_width == 0 || max_height == 0 || width == 0 || height == 0) return {width, height};
  const double scale =
      std::min({static_cast<double>(max_width) / width, static_cast<double>(max_height) / height, 1.0});
  if (!(scale < 1.0)) return {width, height};
  const auto dim = [&](std::uint32_t v) {
    // A very flat picture would round to nothing: 4000x1 within 100x100 scales by 0.025, and the
    // height is held at 1.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(scale * v)));
  };
  return {dim(width), dim(height)};
}

// Scales one block of the output with bilinear blending. The block is in output pixels while the
// ratios come from the whole picture, so a patch gets the same pixels as that area of a fully
// scaled frame. dst is filled without padding and must hold 4 bytes per block pixel; the source
// and output sizes must not be 0.
void scale_bgra_block(const std::uint8_t* src, std::size_t stride, std::uint32_t src_w, std::uint32_t src_h,
                      std::uint32_t out_w, std::uint32_t out_h, const DamageRect& block, std::uint8_t* dst) {
  const float ratio_y = static_cast<float>(src_h) / static_cast<float>(out_h);
  const float ratio_x = static_cast<float>(src_w) / static_cast<float>(out_w);

  struct Tap {
    std::size_t off0, off1;
    float f;
  };
  // Column offsets and weights are the same in every row, so they are worked out once.
  std::vector<Tap> cols(block.width);
  for (std::uint32_t c = 0; c < block.width; ++c) {
    const auto j = static_cast<float>(block.x + c);
    // The halves line up pixel centres. From 100 to 50 columns, output 0 lands at 2 x 0.5 - 0.5 =
    // 0.5, an even mix of columns 0 and 1. When enlarging, the first positions fall below 0 and
    // are held there.
    const float sx = std::max(ratio_x * (j + 0.5f) - 0.5f, 0.0f);
    const auto col0 = std::min(static_cast<std::uint32_t>(std::floor(sx)), src_w - 1);
    // At the right edge both taps are the last column, so nothing past the row's pixels is read.
    const auto col1 = std::min(col0 + 1, src_w - 1);
    const float fx = std::clamp(sx - static_cast<float>(col0), 0.0f, 1.0f);
    cols[c] = {static_cast<std::size_t>(col0) * 4, static_cast<std::size_t>(col1) * 4, fx};
  }

  std::uint8_t* out = dst;
  for (std::uint32_t r = 0; r < block.height; ++r) {
    const auto i = static_cast<float>(block.y + r);
    const float sy = ratio_y * (i + 0.5f) - 0.5f;
    const float floor_sy = std::floor(sy);
    // A negative float must not be cast to unsigned, so it is caught first; fy then clamps to 0
    // and row 0 is used unmixed.
    const std::uint32_t row0 =
        floor_sy < 0.0f ? 0 : std::min(static_cast<std::uint32_t>(floor_sy), src_h - 1);
    const std::uint32_t row1 = std::min(row0 + 1, src_h - 1);
    const float fy = std::clamp(sy - static_cast<float>(row0), 0.0f, 1.0f);
    const std::uint8_t* p0 = src + static_cast<std::size_t>(row0) * stride;
    const std::uint8_t* p1 = src + static_cast<std::size_t>(row1) * stride;
    for (const Tap& t : cols) {
      const float fx = t.f;
      // The fourth byte is blended like the colours, though the encoder ignores it (TJPF_BGRX).
      for (int ch = 0; ch < 4; ++ch) {
        const float top =
            (1.0f - fx) * static_cast<float>(p0[t.off0 + ch]) + fx * static_cast<float>(p0[t.off1 + ch]);
        const float bottom =
            (1.0f - fx) * static_cast<float>(p1[t.off0 + ch]) + fx * static_cast<float>(p1[t.off1 + ch]);
        *out++ = round_byte((1.0f - fy) * top + fy * bottom);
      }
    }
  }
}

std::expected<EncodedJpeg, std::string> encode_frame_to_jpeg_scaled_timed(const CapturedFrame& frame,
                                                                          std::uint8_t quality,
                                                                          std::uint32_t max_width,
                                                                          std::uint32_t max_height) {
  // A frame that is already JPEG is passed on as it is: quality and limits have no effect and the
  // timings keep their defaults.
  if (const auto* jpeg = frame.jpeg()) return EncodedJpeg{jpeg->bytes, {}};
  const BgraData& bgra = *frame.bgra();
  const std::size_t stride = bgra.bytes_per_row;
  std::size_t needed = 0;
  if (mul_overflows(stride, frame.height, &needed)) {
    return std::unexpected(std::string("BGRA frame dimensions overflow"));
  }
  // The last row must have its full stride here, which is stricter than the check in
  // encode_bgra_to_jpeg.
  if (frame.width == 0 || frame.height == 0 || stride < 4ull * frame.width || bgra.bytes.size() < needed) {
    return std::unexpected(std::string("invalid BGRA frame for JPEG encode"));
  }
  const OutputSize out = scaled_output_size(frame.width, frame.height, max_width, max_height);
  EncodedJpeg result;
  result.timings.output_width = out.width;
  result.timings.output_height = out.height;
  // Nothing to scale, so the encoder reads the frame's own rows and no pixel copy is made.
  if (out.width == frame.width && out.height == frame.height) {
    const auto start = Clock::now();
    auto jpeg = encode_bgra_to_jpeg(bgra.bytes.span(), stride, frame.width, frame.height, quality);
    result.timings.jpeg_encode = since(start);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    result.bytes = std::move(*jpeg);
    return result;
  }
  const auto resize_start = Clock::now();
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(out.width) * out.height * 4);
  scale_bgra_block(bgra.bytes.data(), stride, frame.width, frame.height, out.width, out.height,
                   DamageRect{0, 0, out.width, out.height}, scaled.data());
  result.timings.resize = since(resize_start);
  result.timings.resized = true;
  const auto encode_start = Clock::now();
  auto jpeg = encode_bgra_to_jpeg(scaled, 4ull * out.width, out.width, out.height, quality);
  result.timings.jpeg_encode = since(encode_start);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  result.bytes = std::move(*jpeg);
  return result;
}

// Encodes one rectangle, given in output pixels, as a JPEG of its own. A frame that holds a JPEG
// is refused, as it has no pixels to cut from.
std::expected<EncodedPatch, std::string> encode_bgra_output_rect_scaled(
    const CapturedFrame& frame, std::uint32_t output_width, std::uint32_t output_height,
    const DamageRect& rect, std::uint8_t quality, JpegPatchCache* cache, const PatchFrameChanges* changes) {
  const BgraData* bgra = frame.bgra();
  if (!bgra) return std::unexpected(std::string("dirty IMAGE requires a BGRA capture"));
  if (output_width == 0 || output_height == 0 || frame.width == 0 || frame.height == 0 || rect.width == 0 ||
      rect.height == 0 || rect.x >= output_width || rect.y >= output_height ||
      saturating_end(rect.x, rect.width) > output_width ||
      saturating_end(rect.y, rect.height) > output_height) {
    return std::unexpected(std::string("dirty IMAGE crop is outside output geometry"));
  }
  const std::size_t stride = bgra->bytes_per_row;
  std::size_t needed = 0;
  if (mul_overflows(stride, frame.height, &needed)) {
    return std::unexpected(std::string("BGRA frame dimensions overflow"));
  }
  if (stride < 4ull * frame.width || bgra->bytes.size() < needed) {
    return std::unexpected(std::string("invalid BGRA capture for dirty IMAGE"));
  }
  // When this is false, output and frame pixels are the same, so rect can be used directly as a
  // place in the frame.
  const bool scaled = output_width != frame.width || output_height != frame.height;
  const std::size_t row_bytes = 4ull * rect.width;
  std::vector<std::uint8_t> block;
  std::span<const std::uint8_t> pixels;
  std::size_t pixels_stride = stride;
  std::chrono::nanoseconds crop{0};
  if (scaled) {
    const auto crop_start = Clock::now();
    // Just the rectangle is scaled, not the whole frame: 30x40 pixels take 4800 bytes.
    block.resize(row_bytes * rect.height);
    scale_bgra_block(bgra->bytes.data(), stride, frame.width, frame.height, output_width, output_height, rect,
                     block.data());
    crop = since(crop_start);
    pixels = block;
    pixels_stride = row_bytes;
  } else {
    // Unscaled: the encoder reads the part straight out of the frame.
    const std::size_t offset = static_cast<std::size_t>(rect.y) * stride + 4ull * rect.x;
    // Starts at the rectangle's top left pixel: x 10, y 20 with a stride of 10240 is byte 204840.
    // The stride stays the frame's, which leads to the same x in the next row.
    pixels = bgra->bytes.span().subspan(offset);
  }
  const auto encode_start = Clock::now();
  std::optional<std::expected<std::vector<std::uint8_t>, std::string>> cached;
  // The cache is handed the frame's own pixels together with rect, and the two match only when
  // nothing is scaled.
  if (cache && !scaled)
    cached = cache->encode(bgra->bytes.span(), stride, frame.width, frame.height, rect, quality, changes);
  // An error from the cache is returned as it is; the plain encoder runs when cached is empty, not
  // as a second try.
  auto jpeg = cached ? std::move(*cached)
                     : encode_bgra_to_jpeg(pixels, pixels_stride, rect.width, rect.height, quality);
  EncodedPatch result;
  result.timings.jpeg_encode = since(encode_start);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  result.bytes = std::move(*jpeg);
  // Scaling and cutting out happen in one step for a scaled patch, and the time counts as resize.
  result.timings.resize = scaled ? crop : std::chrono::nanoseconds{0};
  result.timings.output_width = output_width;
  result.timings.output_height = output_height;
  result.timings.resized = scaled;
  result.crop = scaled ? std::chrono::nanoseconds{0} : crop;
  return result;
}

}  // namespace virelant::media
