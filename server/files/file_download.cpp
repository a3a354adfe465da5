/*
 * Checks the session and the path first, then looks up and opens the file in a job given to
 * run_files_work, and finally turns the job's outcome into a response. The job returns a variant
 * and builds no HTTP answer, so the mapping to status codes stays in the handler. The announced
 * size comes from the opened descriptor, not from the earlier lookup, so length and contents
 * belong to the same file even if the name is replaced in between.
 */
#include "server/files/file_download.hpp"
#include "server/core/sessions.hpp"

#include <sys/stat.h>

#include <variant>

#include "server/files/content_headers.hpp"
#include "server/files/route_support.hpp"

namespace virelant::files {
namespace {

constexpr RouteTexts kDownload{"download", "Failed to download file"};

// Carries no data: the handler answers with a fixed text, without the "invalid path: " prefix a
// FileDomainError would add.
struct NotRegular {};
struct SizeUnknown {};

struct Opened {
  safe_fs::platform::UniqueFd fd;
  std::uint64_t size = 0;
};

using Outcome = std::variant<Opened, FileDomainError, NotRegular, SizeUnknown>;

Outcome open_for_download(const FileService& service, const FilesLocation& location) {
  auto entry = service.entry_at(location.root, location.path);
  if (!entry) return std::move(entry.error());
  // Both tests are needed. entry_at does not follow a final link, so a link fails on its kind,
  // while a FIFO or a device is reported as File and fails only on selectable.
  if (entry->kind != EntryKind::File || !entry->selectable) return NotRegular{};
  auto file = service.open_file(location.root, location.path);
  if (!file) return std::move(file.error());
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) return SizeUnknown{};
  return Opened{std::move(file->fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

http::Response attachment_response(std::string_view content_type, std::string disposition, http::UniqueFd fd,
                                   std::uint64_t size) {
  http::Response r;
  r.status = 200;
  r.headers = attachment_headers(content_type, std::move(disposition), size);
  r.body = http::FileBody::of(std::move(fd), size);
  return r;
}

boost::asio::awaitable<http::Response> files_download_handler(std::shared_ptr<AppState> state,
                                                              const http::Headers& headers,
                                                              FilesPathRequest body) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  auto location = files_location(body.root, std::move(body.path));
  if (!location) co_return invalid_location(cause, kDownload, body.root, location.error());
  // Copied before location is moved into the job. The root itself has an empty path, for which
  // back() would be undefined.
  const std::string name = location->path.empty() ? std::string() : location->path.components().back();
  auto work = [service = service_of(*state), loc = std::move(*location)] {
    return open_for_download(service, loc);
  };
  auto done = co_await run_files_work(std::move(work));
  // Two layers of failure: here the job itself did not complete, while the alternatives below are
  // results it returned.
  if (!done) co_return task_failed(cause, kDownload, done.error());
  if (auto* error = std::get_if<FileDomainError>(&*done)) co_return file_domain_error_response(*error);
  if (std::holds_alternative<NotRegular>(*done)) {
    co_return file_error_response(400, "INVALID_FILENAME", "Not a regular file");
  }
  if (std::holds_alternative<SizeUnknown>(*done))
    co_return file_error_response(404, "NOT_FOUND", "File not found");
  auto& opened = std::get<Opened>(*done);
  co_return attachment_response(files_content_type(name), files_content_disposition(name),
                                std::move(opened.fd), opened.size);
}

}  // namespace virelant::files
