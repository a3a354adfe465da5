#pragma once
// Parts of a screen that changes a little at a time, to JPEG without encoding
// the unchanged pixels again. Every MCU of such a part is its own restart
// interval, so its entropy-coded data is whole bytes that depend on nothing
// else. The data of every whole MCU is kept beside a hash of its pixels; a new
// part encodes only the MCUs whose pixels differ and joins the kept data of
// the others. The result decodes to exactly the pixels of one encode of the
// part (same quantisation, transform and padding), at a few bytes more per
// MCU for the markers.
//
// The kept data is valid for one MCU grid: the part's top-left corner modulo
// the MCU size, the frame size and the quality. Parts keep their corner for
// as long as the same things move on screen (damage boxes grow from the same
// fixed corner), which is when this pays.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/media/captured_frame.hpp"

namespace virelant::media {

// What changed on screen between frames, where the caller knows it: the
// part's frame and the changed rectangles (frame pixels) since an earlier
// frame, or nothing when that is not known. MCUs that did not change since
// they were last checked are then not hashed again.
struct PatchFrameChanges {
  std::uint64_t frame_id = 0;
  std::function<std::optional<std::vector<DamageRect>>(std::uint64_t since)> since;
};

class JpegPatchCache {
 public:
  struct Counters {
    std::uint64_t parts = 0;          // parts encoded here
    std::uint64_t kept_mcus = 0;      // MCUs taken from the kept data
    std::uint64_t unhashed_mcus = 0;  // of those, known unchanged from the damage
    std::uint64_t encoded_mcus = 0;   // MCUs encoded
    std::uint64_t declined = 0;       // parts left to a whole encode
  };

  JpegPatchCache();
  ~JpegPatchCache();
  JpegPatchCache(const JpegPatchCache&) = delete;
  JpegPatchCache& operator=(const JpegPatchCache&) = delete;

  // The JPEG of `rect` of a BGRX frame (`frame` starts at its top-left pixel).
  // Nothing when the part is better encoded whole: too small, mostly changed
  // since it was last seen, or another thread is using the cache. An error
  // only when the encoder itself fails.
  std::optional<std::expected<std::vector<std::uint8_t>, std::string>> encode(
      std::span<const std::uint8_t> frame, std::size_t stride, std::uint32_t frame_width,
      std::uint32_t frame_height, const DamageRect& rect, std::uint8_t quality,
      const PatchFrameChanges* changes = nullptr);

  Counters counters() const;

 private:
  struct State;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
  Counters counters_;
};

}  // namespace virelant::media
