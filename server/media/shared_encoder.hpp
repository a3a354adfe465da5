#pragma once
// Viewers that want the same part of the same frame at the same size and
// quality get one JPEG: the first asker encodes it, the others wait for that
// result instead of encoding it again.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/media/image_updates.hpp"
#include "server/media/jpeg_patch_cache.hpp"
#include "shared/async/notifier.hpp"

namespace virelant::media::image_updates {

class SharedImageEncoder {
 public:
  using Result = std::shared_ptr<const std::expected<EncodedImageUpdate, std::string>>;

  // `recent`: how many distinct jobs are remembered.
  // `journal`: where patches learn what changed between frames (optional).
  explicit SharedImageEncoder(std::size_t recent = 16, std::shared_ptr<SharedDamageJournal> journal = nullptr)
      : capacity_(recent), journal_(std::move(journal)) {}

  // Blocks (run it on the blocking pool; debug builds check that it is not
  // called on a run-time thread): the job's result, encoded here or by
  // whoever asked for the same job first, waited for.
  Result encode(const ImageUpdateJob& job);

  // Never blocks the calling run-time thread: encodes the job on it (for a
  // part small enough to cost tens of microseconds), or, when another caller
  // is encoding the same job already, awaits that result without holding
  // the thread.
  boost::asio::awaitable<Result> encode_here(ImageUpdateJob job);

  // How many encodes actually ran (for tests and benchmarks).
  std::size_t encodes() const;

 private:
  // One job's result, set once by the caller that encodes it; guarded by
  // mutex_. `awaited`: another caller waits for it, so its end is notified.
  struct Pending {
    std::optional<Result> result;
    bool awaited = false;
  };
  struct Entry {
    std::weak_ptr<const media::CapturedFrame> frame;
    ImageUpdateJob shape;  // the job without its frame
    std::shared_ptr<Pending> pending;
  };
  static bool same(const Entry& entry, const ImageUpdateJob& job);

  // The job's entry: another caller's (`mine` false), or a new one that this
  // caller must encode and finish.
  std::shared_ptr<Pending> find_or_register(const ImageUpdateJob& job, bool& mine);
  Result encode_and_finish(const ImageUpdateJob& job, Pending& pending);
  std::optional<Result> result_of(const Pending& pending) const;

  // Patches of consecutive frames share most of their MCUs.
  media::JpegPatchCache patches_;
  mutable std::mutex mutex_;
  std::deque<Entry> recent_;
  std::size_t capacity_;
  std::shared_ptr<SharedDamageJournal> journal_;
  std::size_t encodes_ = 0;
  // Moves when a job that somebody awaits is finished.
  async::detail::Notifier finished_;
};

}  // namespace virelant::media::image_updates
