/*
 * Gives callers that ask for the same image one shared result. Both entry points first call
 * find_or_register, which under mutex_ finds a remembered entry or adds one; the caller that added
 * it runs encode_and_finish, and the others loop on finished_ until result_of has an answer. The
 * awaited flag and the result share mutex_, so a waiter either finds the result or is seen by the
 * encoder, which then notifies. The encode itself runs without holding mutex_.
 */
#include "server/media/shared_encoder.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "shared/async/blocking_pool.hpp"

namespace virelant::media::image_updates {

// A job without a frame matches nothing, because an empty weak_ptr counts as expired; each such
// job is encoded anew.
bool SharedImageEncoder::same(const Entry& entry, const ImageUpdateJob& job) {
  // Same control block: the very frame, even if its address was reused since.
  const bool same_frame =
      !entry.frame.owner_before(job.frame) && !job.frame.owner_before(entry.frame) && !entry.frame.expired();
  const auto& s = entry.shape;
  return same_frame && s.quality == job.quality && s.patch == job.patch && s.max_width == job.max_width &&
         s.max_height == job.max_height && s.output_width == job.output_width &&
         s.output_height == job.output_height && s.part == job.part;
}

std::shared_ptr<SharedImageEncoder::Pending> SharedImageEncoder::find_or_register(const ImageUpdateJob& job,
                                                                                  bool& mine) {
  std::lock_guard lock(mutex_);
  // Nobody can ask again for the image of a frame that is gone, so its JPEG
  // goes now, not when newer jobs push it out (a full screen is over 1.5 MB).
  std::erase_if(recent_, [](const Entry& e) { return e.frame.expired(); });
  const auto found =
      std::find_if(recent_.begin(), recent_.end(), [&](const Entry& e) { return same(e, job); });
  if (found != recent_.end()) {
    mine = false;
    // Set only while the result is still open, under the lock that encode_and_finish takes to
    // store it, so no wake-up is lost.
    if (!found->pending->result) found->pending->awaited = true;
    return found->pending;
  }
  mine = true;
  Entry entry{job.frame, job, std::make_shared<Pending>()};
  // The copied job still owns the frame. Without this reset the entry would keep the pixels alive
  // and its weak_ptr could never expire.
  entry.shape.frame.reset();
  auto pending = entry.pending;
  recent_.push_back(std::move(entry));
  while (recent_.size() > capacity_) recent_.pop_front();
  // Counted at registration, before the encode starts, so a reader can see the count rise while
  // the job is still running.
  ++encodes_;
  return pending;
}

std::optional<SharedImageEncoder::Result> SharedImageEncoder::result_of(const Pending& pending) const {
  std::lock_guard lock(mutex_);
  return pending.result;
}

SharedImageEncoder::Result SharedImageEncoder::encode_and_finish(const ImageUpdateJob& job,
                                                                 Pending& pending) {
  media::PatchFrameChanges changes;
  const media::PatchFrameChanges* changes_ptr = nullptr;
  if (journal_ && job.patch && job.frame) {
    changes.frame_id = job.frame_id;
    // Takes the journal's own mutex, and only when the encoder asks for changes; mutex_ is not
    // held at that point.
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
    result = std::make_shared<const std::expected<EncodedImageUpdate, std::string>>(
        encode_image_update_now(job, &patches_, changes_ptr));
  } catch (const std::exception& e) {
    result = std::make_shared<const std::expected<EncodedImageUpdate, std::string>>(
        std::unexpected(std::string("JPEG encoding failed: ") + e.what()));
  } catch (...) {
    // Whoever awaits this job must get an answer.
    result = std::make_shared<const std::expected<EncodedImageUpdate, std::string>>(
        std::unexpected(std::string("JPEG encoding failed")));
  }
  bool awaited = false;
  {
    std::lock_guard lock(mutex_);
    pending.result = result;
    awaited = pending.awaited;
  }
  if (awaited) finished_.notify_all();
  return result;
}

SharedImageEncoder::Result SharedImageEncoder::encode(const ImageUpdateJob& job) {
  assert(async::may_block_here() && "SharedImageEncoder::encode blocks: run it on the blocking pool");
  bool mine = false;
  const auto pending = find_or_register(job, mine);
  if (mine) return encode_and_finish(job, *pending);
  // The caller that registered the job is encoding it already, so waiting
  // here cannot starve the pool.
  for (;;) {
    // The epoch is read before the result is checked, so a finish between the check and the wait
    // has already moved it past `seen`. finished_ serves all jobs, so a wake-up may be for another
    // one and the loop checks again.
    const auto seen = finished_.epoch();
    if (auto result = result_of(*pending)) return *result;
    (void)finished_.wait_until(seen, std::chrono::steady_clock::time_point::max());
  }
}

// The job is taken by value because the coroutine may outlive the caller's argument while it is
// suspended.
boost::asio::awaitable<SharedImageEncoder::Result> SharedImageEncoder::encode_here(ImageUpdateJob job) {
  bool mine = false;
  const auto pending = find_or_register(job, mine);
  if (mine) co_return encode_and_finish(job, *pending);
  for (;;) {
    const auto seen = finished_.epoch();
    if (auto result = result_of(*pending)) co_return *result;
    co_await finished_.wait(seen);
  }
}

std::size_t SharedImageEncoder::encodes() const {
  std::lock_guard lock(mutex_);
  return encodes_;
}

}  // namespace virelant::media::image_updates
