/*
 * Builds zip archives in temporary files and sends them as downloads, for one folder or for a
 * selection. Each handler checks the session, then has a pool job plan the archive, write it,
 * reopen it for reading and unlink its name, so that the open descriptor alone keeps the data.
 * TempArchiveFile owns both name and descriptor and unlinks the name on destruction, which cleans
 * up after failed builds. Its file operations assert that they run off the serving thread.
 */
#include "server/files/archive_download.hpp"
#include "server/core/sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <variant>

#include "server/files/content_headers.hpp"
#include "server/files/file_download.hpp"
#include "server/files/route_support.hpp"
#include "server/files/zip_writer.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::files {
namespace {

using safe_fs::platform::UniqueFd;

constexpr RouteTexts kFolderDownload{"folder download", "Failed to build folder archive"};

std::string temp_folder() {
  const char* value = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; used as it is, it would put the archives directly under "/".
  if (value != nullptr && *value != '\0') return value;
  return "/tmp";
}

std::string random_tag() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Six picks from 62 characters give about 56.8 billion tags. A clash is still possible, and
  // create() answers it with another try.
  for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[base::random_uniform(kAlphabet.size())]);
  return out;
}

bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  // An inode number is unique only within its device, so both must match. A failed fstat counts as
  // a different file.
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FileResult<void> write_entries(const ArchivePlan& plan, int fd, std::stop_token stop) {
  ZipWriter zip(fd, std::move(stop));
  // Each source is opened when its turn comes and closed at the end of its round, so a long plan
  // does not pile up open descriptors. The first error ends the build.
  for (const auto& entry : plan) {
    if (!entry.source) {
      if (auto ok = zip.add_folder(entry.archive_name); !ok) return ok;
      continue;
    }
    auto file = entry.source->open();
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto ok = zip.add_file(entry.archive_name, file->fd.get()); !ok) return ok;
  }
  auto finished = zip.finish();
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

// The built archive opened once more for reading, its name removed; none
// when it cannot be opened again. On the pool: the name's removal, and the
// last close of an archive that cannot be sent, may wait on the device.
using ReadyArchive = std::optional<http::FileBody>;

FileResult<ReadyArchive> ready_to_send(FileResult<BuiltArchive> built) {
  if (!built) return std::unexpected(std::move(built.error()));
  auto reader = built->file.reopen(O_RDONLY);
  // A failed reopen gives an empty result, not an error, and the handlers answer it with a 500 of
  // their own. The destructor of built then unlinks the file.
  if (!reader) return ReadyArchive{};
  // This has to follow reopen(), which finds the file by name. The data outlives the name because
  // reader still has the file open.
  built->file.remove();
  return ReadyArchive{http::FileBody::of(std::move(*reader), built->size)};
}

http::Response archive_response(http::FileBody body, std::string disposition) {
  http::Response r;
  r.status = 200;
  // body.size is read here, before body is moved into the response.
  r.headers = attachment_headers("application/zip", std::move(disposition), body.size);
  r.body = std::move(body);
  return r;
}

}  // namespace

std::expected<TempArchiveFile, FsError> TempArchiveFile::create(std::string_view prefix) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const std::string folder = temp_folder();
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string path = folder + "/" + std::string(prefix) + random_tag() + ".zip";
    // O_EXCL makes the open fail if the name exists, even as a symlink, so an existing file is
    // never opened or overwritten. Mode 0600 gives access to the owner alone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempArchiveFile(std::move(path), UniqueFd(fd));
    // Only a taken name is worth a new tag. A missing folder would fail the same way each time, so
    // it returns at once.
    if (errno != EEXIST) return std::unexpected(FsError::os(errno));
  }
  return std::unexpected(FsError::os(EEXIST));
}

TempArchiveFile::TempArchiveFile(TempArchiveFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
  // A moved-from string may still hold its text. Without the clear, the destructor of other could
  // unlink the file that this object now owns.
  other.path_.clear();
}

TempArchiveFile::~TempArchiveFile() { remove(); }

void TempArchiveFile::remove() {
  // An empty path means moved from or already removed. Returning before the assertion lets such an
  // object be destroyed on the serving thread too.
  if (path_.empty()) return;
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  (void)::unlink(path_.c_str());
  path_.clear();
}

std::expected<UniqueFd, FsError> TempArchiveFile::reopen(int flags) const {
  if (path_.empty()) return std::unexpected(FsError::os(ENOENT));
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const int fd = ::open(path_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FsError::os(errno));
  // out takes the descriptor before the comparison, so a mismatch closes it. The name may by now
  // lead to another file than the one fd_ holds.
  UniqueFd out(fd);
  if (!same_file(fd, fd_.get()))
    return std::unexpected(FsError::invalid_data("temporary archive was replaced"));
  return out;
}

FileResult<BuiltArchive> build_zip_from_plan(const ArchivePlan& plan, std::string_view prefix,
                                             std::stop_token stop) {
  auto file = TempArchiveFile::create(prefix);
  if (!file) return std::unexpected(from_fs_error(file.error()));
  {
    // This descriptor lives only in the inner block, so it is closed before fstat reads the final
    // size. An early return destroys file, which unlinks the unfinished archive.
    auto writer = file->reopen(O_WRONLY);
    if (!writer) return std::unexpected(from_fs_error(writer.error()));
    if (auto ok = write_entries(plan, writer->get(), std::move(stop)); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(from_fs_error(FsError::os(errno)));
  return BuiltArchive{std::move(*file), static_cast<std::uint64_t>(st.st_size)};
}

// Both kinds of slash become underscores, so "a/b" gives "a_b.zip".
std::string folder_archive_name(std::string_view folder_name) {
  std::string out(folder_name);
  for (auto& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  return out + ".zip";
}

// link is a reference still used after the first co_await, so the caller must keep it alive until
// the coroutine ends.
boost::asio::awaitable<http::Response> files_download_folder_handler(std::shared_ptr<AppState> state,
                                                                     const http::Headers& headers,
                                                                     FilesPathRequest body,
                                                                     const RequestLink& link) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  // The path is checked on the pool: it grows with the body.
  auto check = [cause, service = service_of(*state),
                body = std::move(body)]() mutable -> std::expected<FilesLocation, http::Response> {
    auto location = files_location(body.root, std::move(body.path));
    if (!location)
      return std::unexpected(invalid_location(cause, kFolderDownload, body.root, location.error()));
    // Opened only to see that it is a folder; the result is dropped, and the archive job starts
    // again from root and path.
    auto folder = service.open_directory(location->root, location->path);
    if (folder) return std::move(*location);
    if (folder.error().kind() == FileDomainError::Kind::NotADirectory) {
      return std::unexpected(file_error_response(400, "INVALID_FILENAME", "Not a folder"));
    }
    return std::unexpected(file_domain_error_response(folder.error()));
  };
  auto checked = co_await run_files_work(std::move(check));
  if (!checked) co_return task_failed(cause, kFolderDownload, checked.error());
  if (!*checked) co_return std::move(checked->error());
  auto location = std::move(*checked);
  // Taken before location is moved into the job below. An empty path means the root itself, which
  // has no last component, so its label is used.
  const std::string name =
      location->path.empty() ? std::string(location->root.label()) : location->path.components().back();

  auto work = [service = service_of(*state), loc = std::move(*location),
               stop = link.stop]() -> FileResult<ReadyArchive> {
    auto plan = service.build_archive_plan(loc.root, loc.path);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return ready_to_send(build_zip_from_plan(*plan, kFolderArchivePrefix, stop));
  };
  auto heavy = co_await run_heavy_files_work(*state, link, std::move(work));
  if (!heavy) co_return client_gone_response();
  // Three layers remain: built without a value means the job itself failed, *built without one
  // carries a file error, and **built without one means the finished archive could not be
  // reopened. The body is ***built.
  auto& built = *heavy;
  if (!built) {
    logging::client_line(cause, logging::Level::Error, "folder download task panicked",
                         "Files folder download task panicked");
    co_return file_error_response(500, "IO_ERROR", "Failed to build folder archive");
  }
  if (!*built) {
    logging::client_line(
        cause, logging::Level::Warn,
        {"Files folder download failed to build archive", built->error().api_code_words()},
        "Files folder download failed to build archive: " + std::string(built->error().api_code()));
    co_return file_domain_error_response(built->error());
  }
  if (!**built) co_return file_error_response(500, "IO_ERROR", "Failed to read folder archive");
  co_return archive_response(std::move(***built), files_content_disposition(folder_archive_name(name)));
}

boost::asio::awaitable<http::Response> files_bulk_download_handler(std::shared_ptr<AppState> state,
                                                                   const http::Headers& headers,
                                                                   FilesBulkPathsRequest body,
                                                                   const RequestLink& link) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  // The selection is checked on the pool too: it grows with the body.
  auto work = [service = service_of(*state), body = std::move(body),
               stop = link.stop]() mutable -> FileResult<ReadyArchive> {
    auto selection = files_bulk_locations(body.root, std::move(body.paths));
    if (!selection) return std::unexpected(std::move(selection.error()));
    auto plan = service.build_selection_plan(selection->root, selection->paths);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return ready_to_send(build_zip_from_plan(*plan, kSelectionArchivePrefix, stop));
  };
  auto heavy = co_await run_heavy_files_work(*state, link, std::move(work));
  if (!heavy) co_return client_gone_response();
  auto& built = *heavy;
  if (!built) {
    logging::client_line(cause, logging::Level::Error, "bulk download task panicked",
                         "Files bulk download task panicked: " + built.error());
    co_return file_error_response(500, "IO_ERROR", "Failed to build selected-items archive");
  }
  if (!*built) co_return file_domain_error_response(built->error());
  if (!**built) co_return file_error_response(500, "IO_ERROR", "Failed to read selected-items archive");
  co_return archive_response(std::move(***built), "attachment; filename=\"Virelant-files.zip\"");
}

}  // namespace virelant::files
