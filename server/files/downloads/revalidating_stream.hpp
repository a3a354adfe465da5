#pragma once
// A file body that opens the download folder again at the revision the
// request named before it releases each chunk, so that a transfer stops at
// the next chunk when the owner changes or removes the folder meanwhile.
// The read and the check run on the blocking pool, one at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/files/safe_fs.hpp"
#include "server/http/response.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::downloads {

class DownloadSources;

inline constexpr std::size_t kDownloadChunkBytes = 65'536;
inline constexpr std::string_view kSourceChangedText = "Download source changed or became unavailable";

class RevalidatingStream final : public http::ChunkSource {
 public:
  RevalidatingStream(files::safe_fs::platform::UniqueFd file, std::size_t chunk_size,
                     std::shared_ptr<const DownloadSources> sources, base::Uuid revision);

  // The next chunk, empty at the end of the file; once it has failed it
  // keeps failing and the file is closed.
  boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() override;

 private:
  // Shared with the blocking task, which may outlive an abandoned body.
  std::shared_ptr<files::safe_fs::platform::UniqueFd> file_;
  std::size_t chunk_size_;
  std::shared_ptr<const DownloadSources> sources_;
  base::Uuid revision_;
  std::string failure_;
};

// The answer's body: the whole file from its start, `size` bytes.
http::StreamBody revalidating_body(files::safe_fs::platform::UniqueFd file, std::uint64_t size,
                                   std::shared_ptr<const DownloadSources> sources, base::Uuid revision,
                                   std::size_t chunk_size = kDownloadChunkBytes);

}  // namespace virelant::downloads
