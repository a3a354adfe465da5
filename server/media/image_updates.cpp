/*
 * Turns the damage of recent frames into image updates ready to send. A bounded journal records
 * damage per frame and joins it over a span of frames, or gives the reason why a full frame is
 * needed instead. The joined rectangles are mapped from source to output pixels, a job is encoded
 * to JPEG as a patch or a full frame, and a fixed binary header is put in front of the bytes. The
 * journal takes no lock itself, so callers that share one must hold a lock around each push and
 * accumulate.
 */
#include "server/media/image_updates.hpp"

#include <cmath>
#include <limits>

#include "shared/async/blocking_pool.hpp"

namespace virelant::media::image_updates {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Stays at the maximum instead of wrapping to 0, so a frame id at the limit is not followed by one
// that looks older than all others.
std::uint64_t saturating_inc(std::uint64_t v) { return v == kU64Max ? v : v + 1; }

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kU64Max : out;
}

std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint32_t>::max() : out;
}

// Demands a non-empty rectangle that lies wholly within the given size. The sums saturate because
// a plain 32-bit sum could wrap: x 10 with width 4294967295 would end at 9 and seem to fit.
bool inside(const DamageRect& r, std::uint32_t width, std::uint32_t height) {
  return r.width > 0 && r.height > 0 && r.x < width && r.y < height &&
         saturating_add32(r.x, r.width) <= width && saturating_add32(r.y, r.height) <= height;
}

// One axis of map_damage_rect: [start, end) grown by one output pixel.
std::optional<std::pair<std::uint32_t, std::uint32_t>> map_axis(std::uint32_t pos, std::uint32_t len,
                                                                std::uint32_t source, std::uint32_t output) {
  // Dividing by source relies on the caller: map_damage_rect has already refused a zero source or
  // output through its checks.
  const double scale = static_cast<double>(output) / static_cast<double>(source);
  // Rounds outward before growing, so partly touched output pixels are included. With source 200
  // and output 100, position 10 and length 8 give floor(5) - 1 = 4 and ceil(9) + 1 = 10, so the
  // result is start 4, length 6. Both ends are clamped to the output.
  const double start = std::max(std::floor(scale * pos) - 1.0, 0.0);
  const double end =
      std::min(std::ceil(scale * (static_cast<double>(pos) + len)) + 1.0, static_cast<double>(output));
  if (!(end > start)) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)};
}

// The put functions write the most significant byte first whatever the host's byte order: 0x1234
// is stored as 12 34. They do no bounds check, so the caller must leave room for 2, 4 or 8 bytes.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

std::string_view image_update_reason_name(ImageUpdateReason reason) {
  switch (reason) {
    case ImageUpdateReason::Initial:
      return "initial";
    case ImageUpdateReason::GeometryChange:
      return "geometry_change";
    case ImageUpdateReason::MonitorChange:
      return "monitor_change";
    case ImageUpdateReason::ContinuityLost:
      return "continuity_lost";
    case ImageUpdateReason::MissingDamage:
      return "missing_damage";
    case ImageUpdateReason::LargeDamage:
      return "large_damage";
    case ImageUpdateReason::DecodeRecovery:
      return "decode_recovery";
    case ImageUpdateReason::Dirty:
      return "dirty";
  }
  // Reached only if the value is none of the listed enumerators, for instance after a cast from an
  // integer.
  return "missing_damage";
}

// At least one slot is kept even when 0 is asked for, since push takes indexes modulo the ring
// size and would otherwise divide by zero.
DamageJournal::DamageJournal(std::size_t max_entries) : ring_(std::max<std::size_t>(max_entries, 1)) {}

// Keeps the stored ids consecutive, which accumulate builds on. Any id other than the last plus
// one empties the ring first, and that includes a repeated or older id: after 5, a second 5 leaves
// just that new entry.
void DamageJournal::push(DamageEntry entry) {
  if (count_ > 0 && entry.frame_id != saturating_inc(at(count_ - 1).frame_id)) {
    // A gap: nothing older can be joined with what follows.
    head_ = 0;
    count_ = 0;
  }
  // When full, the oldest entry makes way. With three slots, frames 1 to 4 leave 2, 3 and 4, so a
  // Viewer holding frame 1 can still be patched but one holding frame 0 cannot.
  if (count_ == ring_.size()) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(entry);
  ++count_;
}

// Joins the damage of the frames after base up to and including target. All of them must be
// present and share the given size and display, because one frame with unknown damage would leave
// stale pixels in the Viewer's image. The first failed check decides the reason, with continuity
// tested before size, display and damage.
std::expected<AccumulatedDamage, ImageUpdateReason> DamageJournal::accumulate(
    std::uint64_t base_frame_id, std::uint64_t target_frame_id, std::uint32_t source_width,
    std::uint32_t source_height, std::optional<std::uint32_t> display) const {
  // Also guarantees that base_frame_id is below the maximum, so the + 1 that follows cannot wrap.
  if (target_frame_id <= base_frame_id) return std::unexpected(ImageUpdateReason::ContinuityLost);
  AccumulatedDamage out;
  std::uint64_t expected = base_frame_id + 1;
  for (std::size_t i = 0; i < count_; ++i) {
    const DamageEntry& e = at(i);
    if (e.frame_id <= base_frame_id) continue;
    if (e.frame_id > target_frame_id) break;
    // Fires when the entries just after the base are already gone, for example base 1 with 3 as
    // the oldest entry.
    if (e.frame_id != expected) return std::unexpected(ImageUpdateReason::ContinuityLost);
    if (e.width != source_width || e.height != source_height) {
      return std::unexpected(ImageUpdateReason::GeometryChange);
    }
    if (e.display != display) return std::unexpected(ImageUpdateReason::MonitorChange);
    if (!e.damage_valid) return std::unexpected(ImageUpdateReason::MissingDamage);
    out.rects.insert(out.rects.end(), e.rects.begin(), e.rects.end());
    out.accumulated_dirty_rect_count =
        saturating_add_u64(out.accumulated_dirty_rect_count, e.native_dirty_rect_count);
    ++out.frames;
    expected = saturating_inc(expected);
  }
  // Catches a journal that is empty or ends before the target. With base 1, target 3 and only
  // frame 2 stored, expected stops at 3 where 4 is needed.
  if (expected != saturating_inc(target_frame_id)) return std::unexpected(ImageUpdateReason::ContinuityLost);
  return out;
}

std::optional<DamageRect> map_damage_rect(const DamageRect& rect, std::uint32_t source_width,
                                          std::uint32_t source_height, std::uint32_t output_width,
                                          std::uint32_t output_height) {
  if (!inside(rect, source_width, source_height) || output_width == 0 || output_height == 0)
    return std::nullopt;
  const auto h = map_axis(rect.x, rect.width, source_width, output_width);
  if (!h) return std::nullopt;
  const auto v = map_axis(rect.y, rect.height, source_height, output_height);
  if (!v) return std::nullopt;
  return DamageRect{h->first, v->first, h->second, v->second};
}

// One rectangle that cannot be mapped rejects the whole list, since skipping it would hide a
// changed area. An empty input gives an empty list, not nullopt, so the caller has to tell the two
// apart.
std::optional<std::vector<DamageRect>> map_damage_rects(std::span<const DamageRect> rects,
                                                        std::uint32_t source_width,
                                                        std::uint32_t source_height,
                                                        std::uint32_t output_width,
                                                        std::uint32_t output_height) {
  std::vector<DamageRect> out;
  out.reserve(std::max<std::size_t>(4, rects.size()));
  for (const DamageRect& r : rects) {
    auto mapped = map_damage_rect(r, source_width, source_height, output_width, output_height);
    if (!mapped) return std::nullopt;
    out.push_back(*mapped);
  }
  return out;
}

// A patch is cut to job.part at the output size, while a full frame is scaled within max_width and
// max_height and ignores the part, the cache and the changes. Its crop time is reported as zero
// because nothing is cut.
std::expected<EncodedImageUpdate, std::string> encode_image_update_now(
    const ImageUpdateJob& job, media::JpegPatchCache* cache, const media::PatchFrameChanges* changes) {
  if (!job.frame) return std::unexpected(std::string("invalid BGRA frame for JPEG encode"));
  if (job.patch) {
    auto patch = media::encode_bgra_output_rect_scaled(*job.frame, job.output_width, job.output_height,
                                                       job.part, job.quality, cache, changes);
    if (!patch) return std::unexpected(std::move(patch.error()));
    return EncodedImageUpdate{std::move(patch->bytes), patch->timings, patch->crop};
  }
  auto full =
      media::encode_frame_to_jpeg_scaled_timed(*job.frame, job.quality, job.max_width, job.max_height);
  if (!full) return std::unexpected(std::move(full.error()));
  return EncodedImageUpdate{std::move(full->bytes), full->timings, std::chrono::nanoseconds{0}};
}

boost::asio::awaitable<std::expected<EncodedImageUpdate, std::string>> encode_image_update(
    ImageUpdateJob job) {
  // Encoding runs on the blocking pool so that it does not hold up the coroutine's executor. The
  // lambda takes over the job, which keeps the job alive until the work is done. Cache and changes
  // are left at their defaults here.
  auto result = co_await async::run_blocking([job = std::move(job)] { return encode_image_update_now(job); });
  co_return result;
}

// Checks everything before a byte is written, so a caller gets either a complete header or an
// error. The part must lie inside the output and the JPEG must not be empty.
std::expected<ImageUpdateHeader, std::string> build_image_update_header(
    bool patch, std::uint64_t frame_id, std::uint64_t capture_ms, std::uint64_t wall_ms,
    std::uint64_t generation, std::uint64_t base_generation, std::uint32_t output_width,
    std::uint32_t output_height, std::uint32_t source_width, std::uint32_t source_height,
    const DamageRect& part, std::span<const std::uint8_t> jpeg) {
  if (!inside(part, output_width, output_height) || jpeg.empty()) {
    return std::unexpected(std::string("invalid IMAGE update part"));
  }
  if (!patch && (part.x != 0 || part.y != 0 || part.width != output_width || part.height != output_height)) {
    return std::unexpected(std::string("FULL update must cover output"));
  }
  // The base generation has to agree with the kind of update: non-zero for a patch, which is drawn
  // over an earlier image, and zero for a full frame.
  if (patch ? base_generation == 0 : base_generation != 0) {
    return std::unexpected(std::string("invalid IMAGE base generation"));
  }
  // The length is stored in four bytes below, and a larger size would be cut short by the cast.
  if (jpeg.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("IMAGE JPEG exceeds wire limit"));
  }
  // The offsets are fixed and leave no holes; the last field starts at 84 and ends at byte 88.
  // Moving or widening a field shifts the ones after it and breaks whoever reads this layout.
  ImageUpdateHeader header{};
  std::uint8_t* p = header.data();
  p[0] = 'V';
  p[1] = 'L';
  p[2] = 'I';
  p[3] = 'P';
  p[4] = 1;
  p[5] = patch ? 1 : 0;
  put_u16(p + 6, 68);
  put_u64(p + 8, frame_id);
  put_u64(p + 16, capture_ms);
  put_u64(p + 24, wall_ms);
  put_u64(p + 32, generation);
  put_u64(p + 40, base_generation);
  put_u32(p + 48, output_width);
  put_u32(p + 52, output_height);
  put_u32(p + 56, source_width);
  put_u32(p + 60, source_height);
  put_u16(p + 64, 1);
  put_u16(p + 66, 0);
  put_u32(p + 68, part.x);
  put_u32(p + 72, part.y);
  put_u32(p + 76, part.width);
  put_u32(p + 80, part.height);
  put_u32(p + 84, static_cast<std::uint32_t>(jpeg.size()));
  return header;
}

std::expected<std::vector<std::uint8_t>, std::string> build_image_update_message(
    bool patch, std::uint64_t frame_id, std::uint64_t capture_ms, std::uint64_t wall_ms,
    std::uint64_t generation, std::uint64_t base_generation, std::uint32_t output_width,
    std::uint32_t output_height, std::uint32_t source_width, std::uint32_t source_height,
    const DamageRect& part, std::span<const std::uint8_t> jpeg) {
  const auto header =
      build_image_update_header(patch, frame_id, capture_ms, wall_ms, generation, base_generation,
                                output_width, output_height, source_width, source_height, part, jpeg);
  // Validation comes before the allocation, and its error text is passed on unchanged. Afterwards
  // header and JPEG are copied into one buffer reserved at its final size, so the vector does not
  // regrow.
  if (!header) return std::unexpected(header.error());
  std::vector<std::uint8_t> msg;
  msg.reserve(header->size() + jpeg.size());
  msg.insert(msg.end(), header->begin(), header->end());
  msg.insert(msg.end(), jpeg.begin(), jpeg.end());
  return msg;
}

}  // namespace virelant::media::image_updates
