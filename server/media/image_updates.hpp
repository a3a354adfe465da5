#pragma once
// The damage journal of the newest published frames, the mapping of damage
// into a Viewer's output size, the JPEG job of one planned update and the
// binary image-update message ("VLIP").
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/media/captured_frame.hpp"
#include "server/media/jpeg_encoding.hpp"

namespace virelant::media::image_updates {

using media::DamageRect;

struct DamageEntry {
  std::vector<DamageRect> rects;
  std::uint64_t native_dirty_rect_count = 0;
  bool damage_valid = false;
  std::optional<std::uint32_t> display;
  std::uint64_t frame_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AccumulatedDamage {
  std::vector<DamageRect> rects;
  std::uint64_t accumulated_dirty_rect_count = 0;
  std::uint64_t frames = 0;
};

enum class ImageUpdateReason : std::uint8_t {
  Initial = 0,
  GeometryChange = 1,
  MonitorChange = 2,
  ContinuityLost = 3,
  MissingDamage = 4,
  LargeDamage = 5,
  DecodeRecovery = 6,
  Dirty = 7,
};

std::string_view image_update_reason_name(ImageUpdateReason reason);

inline constexpr std::size_t kDamageJournalEntries = 512;

// A ring of consecutive frame entries; storage is allocated up front.
class DamageJournal {
 public:
  explicit DamageJournal(std::size_t max_entries = kDamageJournalEntries);

  void push(DamageEntry entry);
  std::expected<AccumulatedDamage, ImageUpdateReason> accumulate(std::uint64_t base_frame_id,
                                                                 std::uint64_t target_frame_id,
                                                                 std::uint32_t source_width,
                                                                 std::uint32_t source_height,
                                                                 std::optional<std::uint32_t> display) const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t max_entries() const { return ring_.size(); }
  // Entry `index` counted from the oldest.
  const DamageEntry& at(std::size_t index) const { return ring_[(head_ + index) % ring_.size()]; }

 private:
  std::vector<DamageEntry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// The agent's one journal: the supervisor writes (on its task), every Viewer
// stream reads (on its sender's task or in its encode on the blocking pool),
// always under `mutex`, held only for one push or one lookup.
struct SharedDamageJournal {
  std::mutex mutex;
  DamageJournal journal{kDamageJournalEntries};
};

std::optional<DamageRect> map_damage_rect(const DamageRect& rect, std::uint32_t source_width,
                                          std::uint32_t source_height, std::uint32_t output_width,
                                          std::uint32_t output_height);

// Maps every rectangle; nothing when any one cannot be mapped.
std::optional<std::vector<DamageRect>> map_damage_rects(std::span<const DamageRect> rects,
                                                        std::uint32_t source_width,
                                                        std::uint32_t source_height,
                                                        std::uint32_t output_width,
                                                        std::uint32_t output_height);

struct ImageUpdateJob {
  std::shared_ptr<const media::CapturedFrame> frame;
  std::uint8_t quality = 85;
  bool patch = false;
  // FULL: the size limits (0 disables scaling).
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  // Patch: the output size and the part in output pixels.
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  DamageRect part{};
  // The frame's place in the damage journal.
  std::uint64_t frame_id = 0;
  std::optional<std::uint32_t> display;
};

struct EncodedImageUpdate {
  std::vector<std::uint8_t> jpeg;
  media::EncodeStageTimings timings;
  std::chrono::nanoseconds crop{0};
};

// The job itself, for callers already on a blocking thread.
// A patch goes through `cache` when one is given.
std::expected<EncodedImageUpdate, std::string> encode_image_update_now(
    const ImageUpdateJob& job, media::JpegPatchCache* cache = nullptr,
    const media::PatchFrameChanges* changes = nullptr);
// Runs the job on the blocking pool.
boost::asio::awaitable<std::expected<EncodedImageUpdate, std::string>> encode_image_update(
    ImageUpdateJob job);

inline constexpr std::size_t kImageUpdateHeaderBytes = 88;
using ImageUpdateHeader = std::array<std::uint8_t, kImageUpdateHeaderBytes>;

// The message's header alone, for a sender that writes the JPEG after it
// without copying it into one buffer.
std::expected<ImageUpdateHeader, std::string> build_image_update_header(
    bool patch, std::uint64_t frame_id, std::uint64_t capture_ms, std::uint64_t wall_ms,
    std::uint64_t generation, std::uint64_t base_generation, std::uint32_t output_width,
    std::uint32_t output_height, std::uint32_t source_width, std::uint32_t source_height,
    const DamageRect& part, std::span<const std::uint8_t> jpeg);

std::expected<std::vector<std::uint8_t>, std::string> build_image_update_message(
    bool patch, std::uint64_t frame_id, std::uint64_t capture_ms, std::uint64_t wall_ms,
    std::uint64_t generation, std::uint64_t base_generation, std::uint32_t output_width,
    std::uint32_t output_height, std::uint32_t source_width, std::uint32_t source_height,
    const DamageRect& part, std::span<const std::uint8_t> jpeg);

}  // namespace virelant::media::image_updates
