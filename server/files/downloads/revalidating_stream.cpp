/*
 * Reads an open file chunk by chunk and releases the bytes only if the download source still opens
 * at the revision given to the constructor. next_chunk sends the read and the check to the
 * blocking pool as one job, then turns the returned Step into a chunk, an end of file or a lasting
 * failure. The stream and a running job share the descriptor, so it closes when the last of them
 * lets go.
 */
#include "server/files/downloads/revalidating_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "server/files/downloads/download_sources.hpp"
#include "shared/async/blocking_pool.hpp"

namespace virelant::downloads {
namespace {

// A non-empty error means failure; when both strings are empty, the file has ended.
struct Step {
  std::string chunk;
  std::string error;
};

}  // namespace

RevalidatingStream::RevalidatingStream(files::safe_fs::platform::UniqueFd file, std::size_t chunk_size,
                                       std::shared_ptr<const DownloadSources> sources, base::Uuid revision)
    // Its last close runs off the serving threads.
    : file_(new files::safe_fs::platform::UniqueFd(std::move(file)),
            async::ReleaseOffServingThread<files::safe_fs::platform::UniqueFd>{}),
      chunk_size_(chunk_size),
      sources_(std::move(sources)),
      revision_(revision) {}

boost::asio::awaitable<std::expected<std::string, std::string>> RevalidatingStream::next_chunk() {
  // After the end of the file file_ is null while failure_ is empty, so one more call yields
  // "closed" and not a second empty chunk.
  if (!failure_.empty() || !file_)
    co_return std::unexpected(failure_.empty() ? std::string("closed") : failure_);
  // The job captures copies of the members and never `this`, so it can finish after the stream is
  // gone.
  auto job = [file = file_, limit = chunk_size_, sources = sources_, revision = revision_]() -> Step {
    Step step;
    step.chunk.resize(limit);
    ssize_t n = 0;
    do {
      n = ::read(file->get(), step.chunk.data(), limit);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      step.error = std::string("read failed: ") + std::strerror(errno);
      step.chunk.clear();
      return step;
    }
    // A read may return less than the limit: with 1000 bytes left the chunk shrinks from 65536 to
    // 1000.
    step.chunk.resize(static_cast<std::size_t>(n));
    if (n == 0) return step;
    // The folder opened here is closed again at once; only the verdict counts.
    if (!sources->open_revision(revision)) {
      // The bytes are already in memory here and must be dropped, because the check comes after
      // the read.
      step.chunk.clear();
      step.error = std::string(kSourceChangedText);
    }
    return step;
  };
  Step step;
  try {
    step = co_await async::run_blocking(std::move(job));
  } catch (...) {
    step.chunk.clear();
    step.error = "download check failed: " + async::describe_exception(std::current_exception());
  }
  if (!step.error.empty()) {
    // Keeping the text makes every later call return the same error.
    failure_ = std::move(step.error);
    file_.reset();
    co_return std::unexpected(failure_);
  }
  if (step.chunk.empty()) file_.reset();
  co_return std::move(step.chunk);
}

http::StreamBody revalidating_body(files::safe_fs::platform::UniqueFd file, std::uint64_t size,
                                   std::shared_ptr<const DownloadSources> sources, base::Uuid revision,
                                   std::size_t chunk_size) {
  return http::StreamBody{
      std::make_shared<RevalidatingStream>(std::move(file), chunk_size, std::move(sources), revision), size};
}

}  // namespace virelant::downloads
