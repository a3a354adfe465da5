#include "server/media/shared_encoder.hpp"

#include <algorithm>

namespace virelant::media::image_updates {

bool SharedImageEncoder::same(const Entry& entry, const ImageUpdateJob& job) {
  // Same control block: the very frame, even if its address was reused since.
  const bool same_frame = !entry.frame.owner_before(job.frame) && !job.frame.owner_before(entry.frame) &&
                          !entry.frame.expired();
  const auto& s = entry.shape;
  return same_frame && s.quality == job.quality && s.patch == job.patch && s.max_width == job.max_width &&
         s.max_height == job.max_height && s.output_width == job.output_width &&
         s.output_height == job.output_height && s.part == job.part;
}

SharedImageEncoder::Result SharedImageEncoder::encode(const ImageUpdateJob& job) {
  std::promise<Result> promise;
  std::shared_future<Result> earlier;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(recent_.begin(), recent_.end(), [&](const Entry& e) { return same(e, job); });
    if (found != recent_.end()) {
      earlier = found->result;
    } else {
      Entry entry{job.frame, job, promise.get_future().share()};
      entry.shape.frame.reset();
      recent_.push_back(std::move(entry));
      while (recent_.size() > capacity_) recent_.pop_front();
      ++encodes_;
    }
  }
  // The thread that registered the job is already encoding it, so waiting
  // here cannot starve the pool.
  if (earlier.valid()) return earlier.get();
  screen_capture::PatchFrameChanges changes;
  const screen_capture::PatchFrameChanges* changes_ptr = nullptr;
  if (journal_ && job.patch && job.frame) {
    changes.frame_id = job.frame_id;
    changes.since = [this, &job](std::uint64_t since) -> std::optional<std::vector<DamageRect>> {
      std::lock_guard lock(journal_->mutex);
      auto accumulated =
          journal_->journal.accumulate(since, job.frame_id, job.frame->width, job.frame->height, job.display);
      if (!accumulated) return std::nullopt;
      return std::move(accumulated->rects);
    };
    changes_ptr = &changes;
  }
  Result result;
  try {
    result = std::make_shared<const std::expected<EncodedImageUpdate, std::string>>(encode_image_update_now(job, &patches_, changes_ptr));
  } catch (const std::exception& e) {
    result = std::make_shared<const std::expected<EncodedImageUpdate, std::string>>(
        std::unexpected(std::string("JPEG encoding failed: ") + e.what()));
  }
  promise.set_value(result);
  return result;
}

std::size_t SharedImageEncoder::encodes() const {
  std::lock_guard lock(mutex_);
  return encodes_;
}

}  // namespace virelant::media::image_updates
