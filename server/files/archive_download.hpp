#pragma once
// ZIP downloads of a folder (POST /api/files/download-folder) and of a
// selection (POST /api/files/bulk/download). The archive is planned and
// written whole into a new file in the temporary folder before the answer
// starts, so the answer carries its exact length. The file's name is
// removed on every path: when the build fails, when the result is dropped
// unused (the client went away), and as soon as the body holds the open
// file, whose data goes with its last descriptor.
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/files/file_service.hpp"
#include "server/files/files_api.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"

namespace virelant::files {

inline constexpr std::string_view kFolderArchivePrefix = ".virelant-folder-";
inline constexpr std::string_view kSelectionArchivePrefix = ".virelant-files-";

// A new file "<prefix><6 letters or digits>.zip" in TMPDIR (else /tmp),
// owner-only, never replacing anything; removed when dropped.
class TempArchiveFile {
 public:
  static std::expected<TempArchiveFile, FsError> create(std::string_view prefix);
  TempArchiveFile(TempArchiveFile&& other) noexcept;
  TempArchiveFile& operator=(TempArchiveFile&&) = delete;
  ~TempArchiveFile();

  const std::string& path() const { return path_; }
  // The handle it was created with.
  int fd() const { return fd_.get(); }
  // The file opened again by its name, refused unless it is still this file.
  std::expected<safe_fs::platform::UniqueFd, FsError> reopen(int flags) const;
  // Removes the name now; the data stays while a descriptor is open.
  void remove();

 private:
  TempArchiveFile(std::string path, safe_fs::platform::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  safe_fs::platform::UniqueFd fd_;
};

struct BuiltArchive {
  TempArchiveFile file;
  std::uint64_t size = 0;
};

// Writes the plan's entries, in order, into a new temporary file. Runs on
// the blocking pool; the file is removed again on every failure, also when
// `stop` ends the build early (the request was cut at shutdown).
FileResult<BuiltArchive> build_zip_from_plan(const ArchivePlan& plan, std::string_view prefix,
                                             std::stop_token stop = {});

// The folder archive's attachment name: "/" and "\" become "_", then ".zip".
std::string folder_archive_name(std::string_view folder_name);

boost::asio::awaitable<http::Response> files_download_folder_handler(std::shared_ptr<AppState> state,
                                                                     const http::Headers& headers,
                                                                     FilesPathRequest body,
                                                                     const RequestLink& link);
boost::asio::awaitable<http::Response> files_bulk_download_handler(std::shared_ptr<AppState> state,
                                                                   const http::Headers& headers,
                                                                   FilesBulkPathsRequest body,
                                                                   const RequestLink& link);

}  // namespace virelant::files
