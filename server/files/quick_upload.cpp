/*
 * Receives a multipart POST and turns its accepted parts into files in the upload folder. The
 * handler authorizes the caller, settles the folder, then takes the parts one at a time: name
 * check, staging file, chunks written in order, publication. Disk work goes to the blocking pool,
 * because safe_upload_dir and StagedUpload assert that they are off the serving thread. A
 * StagedUpload owns its file until publication succeeds and otherwise deletes it. Outcomes gather
 * in an UploadTally, which finish turns into the answer; an oversized body or part skips that and
 * ends the request with 413.
 */
#include "server/files/quick_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/files/files_upload.hpp"
#include "server/files/publish.hpp"
#include "server/files/route_support.hpp"
#include "server/files/upload_authority.hpp"
#include "server/http/multipart.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/env.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/base/settings.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::files::quick_upload {
namespace {

namespace fs = std::filesystem;
using safe_fs::platform::Directory;
using safe_fs::platform::FsResult;
using safe_fs::platform::UniqueFd;

constexpr std::uint64_t kMiB = 1024 * 1024;

using Staged = std::unique_ptr<StagedUpload, async::ReleaseOffServingThread<StagedUpload>>;

// The 62 characters must stay the set that is_staging_name accepts, or new staging files would go
// unrecognized. Six of them give about 56.8 billion suffixes; create draws again on a clash.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < kStagingSuffixLength; ++i)
    out += kAlphabet[base::random_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  return out;
}

bool name_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An unsigned decimal Content-Length (an optional leading "+"); none when
// absent or unreadable.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  const auto value = headers.get("content-length");
  if (!value || !http::is_visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a next digit 5
    // still fits and gives the largest 64-bit value, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10)
      return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Words for the log line only; the client gets the response that authorize_upload made.
logging::Words refusal_reason(std::uint16_t status) {
  switch (status) {
    case 401:
      return "unauthorized";
    case 403:
      return "session is not controller";
    case 409:
      return "Viewer connection changed";
    default:
      return "admission denied";
  }
}

// Writes the whole chunk; false when a write fails or writes nothing.
bool write_all_to_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure, since retrying a write that takes nothing could loop for ever. A
    // short write does not: if 4 of 10 bytes are taken, the next round writes the other 6.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ready-made texts in the order the parts arrived. Saved entries carry the final name and size,
// such as "report-1.pdf (6 bytes)"; errors about a single part carry the name the client sent.
struct UploadTally {
  std::vector<std::string> saved;
  std::vector<std::string> errors;
};

// The answer depends on which lists are filled: any saved file makes it 200, with "partial" when
// there are errors too, and nothing saved makes it 400.
http::Response finish(const UploadTally& tally, logging::Cause cause) {
  if (!tally.saved.empty() && !tally.errors.empty()) {
    logging::client_line(cause, logging::Level::Info, "quick upload complete (partial)",
                         "Upload complete: " + std::to_string(tally.saved.size()) + " saved, " +
                             std::to_string(tally.errors.size()) + " errors (status: partial)");
    const nlohmann::json body{{"code", "PARTIAL_FAILURE"},
                              {"error", "Some files failed to upload"},
                              {"errors", tally.errors},
                              {"saved", tally.saved},
                              {"status", "partial"}};
    return json_response(200, body);
  }
  if (!tally.saved.empty()) {
    logging::client_line(cause, logging::Level::Info, "quick upload complete (ok)",
                         "Upload complete: " + std::to_string(tally.saved.size()) + " saved (status: ok)");
    const nlohmann::json body{
        {"code", "OK"}, {"errors", nlohmann::json::array()}, {"saved", tally.saved}, {"status", "ok"}};
    return json_response(200, body);
  }
  if (!tally.errors.empty()) {
    logging::client_line(
        cause, logging::Level::Info, "quick upload complete (none saved)",
        "Upload complete: 0 saved, " + std::to_string(tally.errors.size()) + " errors (status: partial)");
    // The code is chosen from the error texts themselves, so rewording an entry in the handler can
    // change the code a client receives.
    return file_errors_response(400, upload_failure_code(tally.errors), "Upload failed", tally.errors);
  }
  logging::client_line(cause, logging::Level::Warn, "quick upload rejected: no files",
                       "Upload rejected: no files uploaded");
  return file_error_response(400, "NO_FILES", "No files uploaded");
}

}  // namespace

fs::path upload_dir_setting() {
  if (auto configured = base::read_path(base::setting::upload_dir)) return *configured;
  const auto home = base::env_text("HOME");
  return fs::path(home ? *home : ".") / "Downloads" / "Virelant" / "downloads";
}

bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  const auto suffix = name.substr(kStagingPrefix.size());
  return suffix.size() == kStagingSuffixLength && std::ranges::all_of(suffix, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

fs::path safe_upload_dir() {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const fs::path dir = upload_dir_setting();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows when a file is staged
  // This call overwrites ec, so from here it tells only whether the path resolved. If it did not,
  // the path is returned as configured.
  auto canonical = fs::canonical(dir, ec);
  return ec ? dir : canonical;
}

std::expected<std::string, std::string> sanitize_basename(std::string_view name) {
  if (name.empty()) return std::unexpected("empty filename");
  std::string normalized(name);
  // Backslashes count as separators for the checks only; the name handed back is the original one.
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  if (normalized.starts_with('/')) return std::unexpected("absolute path not allowed");
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is compared with
  // itself. "dir/" leaves an empty last part and "a/b.txt" leaves "b.txt", so both are refused.
  const auto last = normalized.substr(normalized.rfind('/') + 1);
  if (last.empty() || last == "." || last == ".." || last != normalized)
    return std::unexpected("path traversal not allowed");
  // Refusing a leading dot also keeps clients from using staging names, since kStagingPrefix
  // starts with one.
  if (normalized.starts_with('.') || name_iequals(normalized, "thumbs.db") ||
      name_iequals(normalized, "desktop.ini"))
    return std::unexpected("hidden or system file not allowed");
  return std::string(name);
}

std::string name_variant(std::string_view name, std::uint32_t n) {
  if (n == 0) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name) + "-" + std::to_string(n);
  return std::string(name.substr(0, dot)) + "-" + std::to_string(n) + std::string(name.substr(dot));
}

FsResult<StagedUpload> StagedUpload::create(const fs::path& folder) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  std::error_code ec;
  const fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder, ec);
  if (ec) return std::unexpected(FsError::os(ec.value()));
  auto dir = Directory::open_absolute(absolute.string());
  if (!dir) return std::unexpected(dir.error());
  // O_EXCL makes the open fail when the name exists, so a staging file is never shared; only that
  // failure draws a new suffix, and others end the loop. The name is opened relative to the held
  // directory, the same one publish renames in.
  for (;;) {
    std::string name = std::string(kStagingPrefix) + random_suffix();
    const int fd =
        ::openat(dir->fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return StagedUpload(std::move(*dir), std::move(name), UniqueFd(fd));
    if (errno != EEXIST) return std::unexpected(FsError::os(errno));
  }
}

// Marks the source as done, so that its destructor does not delete the file the new object now
// owns. create depends on this when it moves its result out.
StagedUpload::StagedUpload(StagedUpload&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      done_(std::exchange(other.done_, true)) {}

StagedUpload::~StagedUpload() { discard(); }

// Does nothing once the file is published, discarded or moved away, and that test comes before the
// thread assertion: such an object may be destroyed on any thread, one that still owns its file
// may not.
void StagedUpload::discard() {
  if (done_) return;
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  done_ = true;
  fd_.reset();
  ::unlinkat(folder_.fd(), name_.c_str(), 0);
}

FsResult<std::string> StagedUpload::publish(std::string_view name) {
  if (!sanitize_basename(name)) {
    discard();
    return std::unexpected(FsError::invalid_input("Invalid upload filename"));
  }
  fd_.reset();
  // Tries up to 1024 names, from "report.pdf" and "report-1.pdf" to "report-1023.pdf". The lambda
  // holds only a view of the name, which is enough because it is used during this call alone.
  auto published = publish_first_free(folder_, name_, folder_, kMaxNameVariant,
                                      [name](std::uint32_t n) { return name_variant(name, n); });
  if (published) {
    done_ = true;
    return published;
  }
  discard();
  if (published.error().is_os(EEXIST)) {
    FsError taken = FsError::os(EEXIST);
    taken.message = "No available upload filename";
    return std::unexpected(std::move(taken));
  }
  return published;
}

boost::asio::awaitable<http::Response> upload_handler_with_directory(std::shared_ptr<AppState> state,
                                                                     http::Request& request,
                                                                     std::optional<fs::path> given_folder) {
  auto form = http::Multipart::from_request(request);
  if (!form) co_return std::move(form.error());
  auto allowed = authorize_upload(*state, request.headers(), true);
  if (!allowed) {
    const auto reason = refusal_reason(allowed.error().status);
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, {"Upload rejected", reason},
                         "Upload rejected: " + std::string(reason.view()));
    co_return std::move(allowed.error());
  }
  request.mark_authenticated();
  const logging::Cause cause = session_cause(*allowed);
  fs::path folder;
  if (given_folder) {
    folder = std::move(*given_folder);
  } else {
    // Runs after authorization because it creates the folder: a refused request leaves nothing on
    // disk.
    auto find_folder = [] { return safe_upload_dir(); };
    folder = co_await async::run_blocking(std::move(find_folder));
  }
  const std::uint64_t max_file = state->upload_max_file_bytes;
  const std::uint32_t max_files = state->upload_max_files;
  const std::string mb = std::to_string(max_file / kMiB);
  // Refuses on the declared length before a part is read. A missing or unreadable length passes
  // here, and the limit per file still applies below.
  if (const auto length = content_length(request.headers()); length && *length > request.body_limit()) {
    logging::client_line(cause, logging::Level::Warn, "quick upload rejected: body length",
                         "Upload rejected: body length " + std::to_string(*length) + " exceeds limit " +
                             std::to_string(request.body_limit()));
    co_return file_errors_response(
        413, "FILE_TOO_LARGE", "Request body too large",
        {"Upload exceeds size limit (" + mb + " MB per file, " + std::to_string(max_files) + " files)"});
  }

  UploadTally tally;
  std::uint32_t count = 0;
  for (;;) {
    auto next = co_await form->next_field();
    if (!next) {
      logging::client_line(cause, upload_read_failure_level(next.error()),
                           "quick upload multipart read error", "Upload multipart read error");
      tally.errors.push_back("multipart stream error");
      // Leaves the loop instead of returning, so that files already published are still reported.
      break;
    }
    if (!*next) break;
    auto& field = **next;
    // Refused parts count as well. With a maximum of 5, the sixth part ends the loop, whatever
    // became of the first five, and later parts are not read.
    if (++count > max_files) {
      tally.errors.push_back("Too many files (max " + std::to_string(max_files) + ")");
      break;
    }
    const std::string name = field.file_name().value_or("unnamed");
    if (auto checked = sanitize_basename(name); !checked) {
      tally.errors.push_back(name + ": rejected (" + checked.error() + ")");
      continue;
    }
    // The object goes on the heap because Staged's deleter can then release it off the serving
    // thread, as the destructor of an unpublished file requires.
    auto create = [&folder]() -> std::optional<Staged> {
      auto made = StagedUpload::create(folder);
      if (!made) return std::nullopt;
      return Staged(new StagedUpload(std::move(*made)));
    };
    // An unpublished staging file is deleted on the pool, whatever ends the part.
    std::optional<Staged> staged = co_await async::run_blocking(std::move(create));
    if (!staged) {
      logging::client_line(cause, logging::Level::Error, "quick upload staging create error",
                           "Upload staging create error");
      tally.errors.push_back(name + ": create error");
      continue;
    }
    // Waited for, so that the answer finds the staging file gone.
    auto discard = [&staged] { staged.reset(); };
    // Receive the part: the size limit is applied before each write.
    std::uint64_t bytes = 0;
    std::optional<std::string> failure;
    logging::Level failure_level = logging::Level::Error;
    for (;;) {
      auto chunk = co_await field.chunk();
      if (!chunk) {
        failure = "upload failed \u2014 server read error";
        failure_level = upload_read_failure_level(chunk.error());
        break;
      }
      if (!*chunk) break;
      const std::string data = std::move(**chunk);
      // Stops at the largest value instead of wrapping, so a huge total cannot pass the limit as a
      // small one.
      bytes = data.size() > std::numeric_limits<std::uint64_t>::max() - bytes
                  ? std::numeric_limits<std::uint64_t>::max()
                  : bytes + data.size();
      // A file of exactly max_file bytes is accepted. One byte more ends the whole request: this
      // part's staging file goes, while files published earlier stay in the folder, though the
      // answer does not list them.
      if (bytes > max_file) {
        logging::client_line(cause, logging::Level::Warn, "quick upload rejected: file size",
                             "Upload rejected: file exceeds size limit");
        co_await async::run_blocking(std::move(discard));
        co_return file_errors_response(413, "FILE_TOO_LARGE", "File too large",
                                       {name + " exceeds size limit (" + mb + " MB)"});
      }
      const int fd = (*staged)->fd();
      // Waiting for each write keeps the chunks in order and keeps data alive while the pool
      // thread reads it through the reference.
      const bool written = co_await async::run_blocking([fd, &data] { return write_all_to_fd(fd, data); });
      if (!written) {
        failure = "write error";
        break;
      }
    }
    if (failure) {
      co_await async::run_blocking(std::move(discard));
      logging::client_line(cause, failure_level, "quick upload receive failed", "Upload receive failed");
      tally.errors.push_back(name + ": " + *failure);
      continue;
    }
    auto publish = [&staged, &name] { return (*staged)->publish(name); };
    auto published = co_await async::run_blocking(std::move(publish));
    if (!published) {
      logging::client_line(cause, logging::Level::Error, "quick upload publication failed",
                           "Upload no-replace publication failed");
      tally.errors.push_back(name + ": write error");
      // Nothing to discard here: publish has already removed the staging file.
      continue;
    }
    logging::client_line(cause, logging::Level::Info, "quick upload accepted", "Upload accepted");
    tally.saved.push_back(*published + " (" + std::to_string(bytes) + " bytes)");
  }
  co_return finish(tally, cause);
}

void mount_quick_upload_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  // The coroutine reads state through the lambda object, so the router's copy of the lambda has to
  // outlive the running request.
  router.get("/api/upload/authority", [state](http::Request& req) -> boost::asio::awaitable<http::Response> {
    co_return upload_authority_handler(*state, req.headers());
  });
  router.post(
      "/upload",
      [state](http::Request& req) -> boost::asio::awaitable<http::Response> {
        // Without a given folder, the handler calls safe_upload_dir anew for each request.
        co_return co_await upload_handler_with_directory(state, req, std::nullopt);
      },
      http::RouteOptions{.upload = true});
}

}  // namespace virelant::files::quick_upload
