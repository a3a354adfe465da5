#pragma once
// Viewers that want the same part of the same frame at the same size and
// quality get one JPEG: the first asker encodes it, the others wait for that
// result instead of encoding it again.
#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "server/media/image_updates.hpp"
#include "server/media/jpeg_patch_cache.hpp"

namespace virelant::media::image_updates {

class SharedImageEncoder {
 public:
  using Result = std::shared_ptr<const std::expected<EncodedImageUpdate, std::string>>;

  // `recent`: how many distinct jobs are remembered.
  // `journal`: where patches learn what changed between frames (optional).
  explicit SharedImageEncoder(std::size_t recent = 16, std::shared_ptr<SharedDamageJournal> journal = nullptr)
      : capacity_(recent), journal_(std::move(journal)) {}

  // Blocks (run it on the blocking pool): the job's result, encoded here or
  // by whoever asked for the same job first.
  Result encode(const ImageUpdateJob& job);

  // How many encodes actually ran (for tests and benchmarks).
  std::size_t encodes() const;

 private:
  struct Entry {
    std::weak_ptr<const screen_capture::CapturedFrame> frame;
    ImageUpdateJob shape;  // the job without its frame
    std::shared_future<Result> result;
  };
  static bool same(const Entry& entry, const ImageUpdateJob& job);

  // Patches of consecutive frames share most of their MCUs.
  screen_capture::JpegPatchCache patches_;
  mutable std::mutex mutex_;
  std::deque<Entry> recent_;
  std::size_t capacity_;
  std::shared_ptr<SharedDamageJournal> journal_;
  std::size_t encodes_ = 0;
};

}  // namespace virelant::media::image_updates
