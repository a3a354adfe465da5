/*
 * Receives a multipart upload and stores its files in a destination folder, reading the form as a
 * stream. The handler checks the form and the session, then a loop takes the fields in the order
 * they arrive: text fields fill the per-request state, and each file part uses what has been set
 * so far, so root and path must come before the first file. A file is written under a scratch
 * folder and gets its real name only once all its data is on file. File system work runs on the
 * blocking pool, while the coroutines only receive data and wait. Errors of single files are
 * collected and reading goes on, and the final outcome is turned into one response.
 */
#include "server/files/files_upload.hpp"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/files/files_api.hpp"
#include "server/files/publish.hpp"
#include "server/files/route_support.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/task.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::files {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;
using safe_fs::platform::UniqueFd;
namespace outcome = upload_outcome;

// Error reports a taken name as a conflict, Replace renames over it, and KeepBoth tries numbered
// names until one is free.
enum class ConflictPolicy : std::uint8_t { Error, Replace, KeepBoth };

// Received data is gathered up to this size before it is written, so a
// write costs one trip to the blocking pool per MiB rather than per chunk.
constexpr std::size_t kWriteBatch = 1 << 20;
constexpr std::uint32_t kMaxKeepBothNumber = 100000;
// The staged file's fixed name. Each part has its own scratch folder, so parts do not collide, and
// the client's name is not used until publication.
constexpr std::string_view kItem = "item";

// The result is a view into the argument, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto start = s.find_first_not_of(kSpace);
  // Text of nothing but spaces has no start, and substr would throw on npos.
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// Unknown, empty or differently cased text means Error, the policy that leaves an existing file
// alone.
ConflictPolicy parse_policy(std::string_view text) {
  const auto t = trim(text);
  if (t == "replace") return ConflictPolicy::Replace;
  if (t == "keep_both") return ConflictPolicy::KeepBoth;
  return ConflictPolicy::Error;
}

// An empty array is valid and gives an empty path. Text that is not JSON, another type of value,
// or one element that is not a string refuses the whole field.
std::optional<std::vector<std::string>> parse_path(const std::string& text) {
  // The false turns off exceptions, so bad text comes back as a discarded value.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : value) {
    if (!c.is_string()) return std::nullopt;
    out.push_back(c.get<std::string>());
  }
  return out;
}

using WriteResult = std::expected<void, std::string>;

// Writes every chunk, in order; the error's description on failure.
WriteResult write_chunks(int fd, const std::vector<std::string>& chunks) {
  // The entries point into the chunks, which must stay unchanged until the last write. The
  // const_cast is needed because iovec has no const form; writev only reads.
  std::vector<iovec> iov;
  iov.reserve(chunks.size());
  for (const auto& c : chunks) {
    // Empty chunks are left out so that a batch of nothing but empty ones makes no call; writev
    // would return 0 for it, which is treated as a failure below.
    if (!c.empty()) iov.push_back(iovec{const_cast<char*>(c.data()), c.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    // writev refuses more than IOV_MAX entries, so a long list goes out over several calls.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FsError::os(errno).describe());
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // A short write may end inside a chunk. With chunks of 4 and 6 bytes and 7 written, the first
    // entry is passed, 3 bytes are left over, and the second entry is moved on by 3 to cover its
    // last 3 bytes.
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// The staged file's data, written on the blocking pool one batch at a time
// while the next batch is received. The file is shared with the write in
// flight, so it outlives it whatever happens to the request.
class StagedWriter {
 public:
  // The file's last close runs off the serving threads.
  explicit StagedWriter(UniqueFd fd)
      : fd_(new UniqueFd(std::move(fd)), async::ReleaseOffServingThread<UniqueFd>{}) {}

  // Takes a received chunk; the batch goes out once it is large enough. An
  // earlier batch's failure is given here.
  boost::asio::awaitable<WriteResult> add(std::string chunk) {
    batch_bytes_ += chunk.size();
    batch_.push_back(std::move(chunk));
    // A batch can pass the threshold by part of a chunk: with chunks of 600 KiB the first is held,
    // and the second brings the sum to 1200 KiB and sends both.
    if (batch_bytes_ < kWriteBatch) co_return WriteResult{};
    co_return co_await send_batch();
  }

  // Waits for the write in flight and writes what is left.
  boost::asio::awaitable<WriteResult> finish() {
    // The writes share one file position, so the last batch must not start before the earlier one
    // has ended.
    auto earlier = co_await settle();
    if (!earlier) co_return earlier;
    if (batch_.empty()) co_return WriteResult{};
    auto job = [fd = fd_, chunks = std::move(batch_)] { return write_chunks(fd->get(), chunks); };
    // A moved-from vector has no promised content; clearing makes it empty for certain.
    batch_.clear();
    batch_bytes_ = 0;
    WriteResult result;
    // An exception from the pool becomes an error text, so callers have one kind of failure to
    // handle.
    try {
      result = co_await async::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    co_return result;
  }

  // Waits for the write in flight, if any; its result.
  boost::asio::awaitable<WriteResult> settle() {
    if (!in_flight_) co_return WriteResult{};
    auto outcome = co_await in_flight_->task.join();
    auto result = std::move(*in_flight_->result);
    in_flight_.reset();
    // The result slot starts out as success, so a task that ended early must be caught here, or
    // its batch would count as written.
    if (!outcome.is_completed()) co_return std::unexpected(std::string("write task ended: ") + outcome.error);
    co_return result;
  }

  // The file, for the caller to close on the pool.
  std::shared_ptr<UniqueFd> take_file() { return std::move(fd_); }

 private:
  // The result is shared with the write task, which therefore has a place to store it even if the
  // writer is gone.
  struct InFlight {
    async::TaskHandle task;
    std::shared_ptr<WriteResult> result;
  };

  // Lets at most one write be in flight, which keeps the data in order and bounds what is held in
  // memory. Success here only means that the batch was started: its own failure shows up at the
  // next batch, in finish or in settle.
  boost::asio::awaitable<WriteResult> send_batch() {
    auto earlier = co_await settle();
    if (!earlier) co_return earlier;
    auto result = std::make_shared<WriteResult>();
    // The task owns the file, the data and the result slot, and so needs nothing from the writer
    // while it runs.
    auto write = [fd = fd_, chunks = std::move(batch_), result]() -> boost::asio::awaitable<void> {
      auto job = [&fd, &chunks] { return write_chunks(fd->get(), chunks); };
      try {
        *result = co_await async::run_blocking(std::move(job));
      } catch (const std::exception& e) {
        *result = std::unexpected(std::string(e.what()));
      }
    };
    batch_.clear();
    batch_bytes_ = 0;
    // The task runs on the request's own executor; only the write itself goes to the pool.
    auto executor = co_await boost::asio::this_coro::executor;
    in_flight_ = InFlight{async::spawn(executor, std::move(write), "files upload write"), result};
    co_return WriteResult{};
  }

  std::shared_ptr<UniqueFd> fd_;
  std::vector<std::string> batch_;
  // Sum of the sizes in batch_; the two must be reset together.
  std::size_t batch_bytes_ = 0;
  // Empty when there is no write to wait for.
  std::optional<InFlight> in_flight_;
};

// Per-request state of stream_files_upload.
struct Upload {
  UploadLimits limits;
  // Held by reference, so the caller's service must outlive the upload.
  const FileService& service;
  logging::Cause cause;
  // Stays empty until a readable root field arrives; without it the first file part is refused.
  std::optional<std::string> root;
  std::vector<std::string> path;
  ConflictPolicy policy = ConflictPolicy::Error;
  // Opened once, at the first file part. Root or path fields after that no longer change where
  // files go.
  std::optional<Directory> destination;
  // Counts every file part, including those that are rejected.
  std::uint64_t file_count = 0;
  outcome::Done done;
};

// Why folders on a file's path could not be made.
std::string folder_failure(const FsError& error) {
  if (error.is_os(ENOTDIR)) return "a file already exists where a folder is required";
  return "a symbolic link blocks this folder or could not create folder";
}

// A file part's folders while it is stored: its target folder and the
// scratch folder it is written in. Every call on them may wait on the
// device, so they are used and ended on the blocking pool.
struct Staging {
  // Declared first and so destroyed last: the scratch folder ends while its target is still open.
  Directory target;
  Scratch scratch;
};
using StagingPtr = std::unique_ptr<Staging, async::ReleaseOffServingThread<Staging>>;

// The open file has no data yet; the folders must be kept until it is published or dropped.
struct Staged {
  StagingPtr staging;
  UniqueFd file;
};
// The part is not stored: the text appended to errors, or a conflict.
struct NotStaged {
  // Empty means a conflict, which the caller records as such instead of as an error.
  std::optional<std::string> error;
};

// On the pool: the folders on the file's path, the conflict check, the
// scratch folder and the staged file.
std::variant<Staged, NotStaged> stage(const Directory& destination,
                                      const std::vector<std::string>& components, ConflictPolicy policy,
                                      const std::string& raw, logging::Cause cause) {
  // The caller must pass at least one component, as back() on an empty list is undefined.
  const std::string& base = components.back();
  // The walk below replaces target at each step. Working on a clone leaves the destination as it
  // is for the next part.
  auto target = destination.try_clone();
  if (!target) return NotStaged{raw + ": could not open folder"};
  // Stops before the last component, which is the file: for a/b/c.txt it goes through a and then
  // b.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = target->ensure_child(components[i]);
    if (!next) return NotStaged{raw + ": " + folder_failure(next.error())};
    target = std::move(next);
  }
  // An early check, so that a refused file is not received and written first. The name can still
  // be taken before publication, and publish deals with that case. KeepBoth passes through, as it
  // looks for a free name later.
  if (auto existing = target->lstat(base)) {
    if (policy == ConflictPolicy::Error) {
      logging::client_line(cause, logging::Level::Warn, "upload conflict",
                           "Files upload conflict (policy=error): " + logged(base) + " already exists");
      return NotStaged{};
    }
    if (policy == ConflictPolicy::Replace && existing->is_directory())
      return NotStaged{base + ": a folder with this name already exists"};
    if (policy == ConflictPolicy::Replace && existing->is_symlink())
      return NotStaged{base + ": cannot replace a symbolic link"};
  }
  // Removed with whatever is left in it when this part is done.
  auto scratch = target->scratch();
  if (!scratch) return NotStaged{base + ": create error"};
  auto created = scratch->directory().create_file(kItem);
  if (!created) {
    logging::client_line(cause, logging::Level::Error, "upload create error",
                         "Files upload create error for " + logged(base) + ": " + created.error().describe());
    return NotStaged{base + ": create error"};
  }
  // The pointer has its own deleter, so make_unique cannot build it.
  return Staged{StagingPtr(new Staging{std::move(*target), std::move(*scratch)}), std::move(*created)};
}

// The publication: the name the file got, a conflict (none), or the failure.
using Published = std::expected<std::optional<std::string>, FsError>;

// On the pool: moves the staged file into place, then removes the scratch
// folder.
Published publish(StagingPtr staging, ConflictPolicy policy, const std::string& base) {
  // Both references point into staging and are invalid once it is reset at the end.
  const Directory& staged = staging->scratch.directory();
  const Directory& target = staging->target;
  Published published;
  switch (policy) {
    case ConflictPolicy::Replace:
      if (auto renamed = Directory::rename(staged, kItem, target, base, true); !renamed) {
        published = std::unexpected(renamed.error());
      } else {
        published = base;
      }
      break;
    case ConflictPolicy::Error:
      if (auto placed = publish_no_replace(staged, kItem, target, base); placed) {
        published = base;
      } else if (placed.error().is_os(EEXIST)) {
        // The name was taken after stage had looked. This is a conflict, not a failure, so the
        // result is a success without a name.
        published = std::nullopt;
      } else {
        published = std::unexpected(placed.error());
      }
      break;
    case ConflictPolicy::KeepBoth:
      // Number 0 stands for the plain name, so a.txt is tried first, then "a (1).txt" and so on.
      // The name that was placed is the one reported.
      if (auto placed = publish_first_free(
              staged, kItem, target, kMaxKeepBothNumber,
              [&base](std::uint32_t n) { return n == 0 ? base : keep_both_name(base, n); })) {
        published = std::move(*placed);
      } else {
        published = std::unexpected(placed.error());
      }
      break;
  }
  // The scratch folder ends before the result is handed back, so the request is not answered with
  // it still in place.
  staging.reset();
  return published;
}

// Stores one file part; false when reading must stop.
boost::asio::awaitable<bool> store_file(Upload& up, http::MultipartField& field) {
  // The part goes through name checks, staging, receiving and publishing. Most failures return
  // true, so one bad file does not stop the rest; only passing the file limit returns false.
  auto& errors = up.done.errors;
  // Counted before any check. With a limit of 2, the third part adds the error and ends the
  // reading, while the first two keep their results.
  ++up.file_count;
  if (up.file_count > up.limits.max_files) {
    errors.push_back("Too many files (max " + std::to_string(up.limits.max_files) + ")");
    co_return false;
  }
  const std::string raw = field.file_name().value_or("unnamed");
  auto components = parse_relative_path_components(raw);
  if (!components) {
    errors.push_back(raw + ": rejected (unsafe path)");
    co_return true;
  }
  // Folder names are tested as well as the file name, and one excluded component rejects the whole
  // path.
  for (const auto& c : *components) {
    if (up.service.visibility().is_excluded(c)) {
      errors.push_back(raw + ": rejected (restricted path)");
      co_return true;
    }
  }
  const std::string base = components->back();

  auto prepare = [&up, &components, &raw] {
    return stage(*up.destination, *components, up.policy, raw, up.cause);
  };
  // Done before the part's data is asked for, so a refused part returns without writing anything.
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (auto* refused = std::get_if<NotStaged>(&prepared)) {
    if (refused->error) {
      errors.push_back(std::move(*refused->error));
    } else {
      up.done.conflict = raw;
    }
    co_return true;
  }
  auto& staged = std::get<Staged>(prepared);
  StagedWriter writer(std::move(staged.file));

  std::uint64_t bytes = 0;
  bool failed = false;
  for (;;) {
    auto chunk = co_await field.chunk();
    if (!chunk) {
      logging::client_line(up.cause, upload_read_failure_level(chunk.error()), "upload chunk error",
                           "Files upload chunk error for " + logged(base) + ": " + chunk.error().message);
      errors.push_back(base + ": upload failed \u2014 server read error");
      failed = true;
      break;
    }
    // An empty value marks the end of the part, as opposed to a read error above.
    if (!*chunk) break;
    bytes += (*chunk)->size();
    // Tested before the chunk is handed on, so data over the limit is not written. A file of
    // exactly the limit is accepted.
    if (bytes > up.limits.max_file_bytes) {
      // Whole units of 1048576 bytes, rounded down: a limit of 1572864 bytes is shown as 1 MB.
      errors.push_back(base + ": exceeds size limit (" + std::to_string(up.limits.max_file_bytes / 1048576) +
                       " MB)");
      failed = true;
      break;
    }
    // A failure here may belong to an earlier batch, not to this chunk.
    auto written = co_await writer.add(std::move(**chunk));
    if (!written) {
      logging::client_line(up.cause, logging::Level::Error, "upload write error",
                           "Files upload write error for " + logged(base) + ": " + written.error());
      errors.push_back(base + ": write error");
      failed = true;
      break;
    }
  }
  if (failed) {
    // The write in flight still uses the file; its result no longer matters.
    (void)co_await writer.settle();
  } else {
    // Only this tells whether all the data was written, because add reports a batch's failure
    // late.
    auto flushed = co_await writer.finish();
    if (!flushed) {
      logging::client_line(up.cause, logging::Level::Error, "upload flush error",
                           "Files upload flush error for " + logged(base) + ": " + flushed.error());
      errors.push_back(base + ": flush error");
      failed = true;
    }
  }
  if (failed) {
    // Waited for, so that the answer finds the scratch folder gone.
    auto drop = [file = writer.take_file(), staging = std::move(staged.staging)]() mutable {
      // The file is closed before the scratch folder that holds it is removed.
      file.reset();
      staging.reset();
    };
    co_await async::run_blocking(std::move(drop));
    co_return true;
  }

  auto place = [file = writer.take_file(), staging = std::move(staged.staging), policy = up.policy,
                &base]() mutable {
    // Given up before publishing, so this job no longer holds the file when it gets its final
    // name.
    file.reset();
    return publish(std::move(staging), policy, base);
  };
  auto published = co_await async::run_blocking(std::move(place));
  // Success without a name is a conflict found at publication; it is recorded in the same way as
  // one found by stage.
  if (published && !*published) {
    up.done.conflict = raw;
    co_return true;
  }
  if (!published) {
    errors.push_back(base + ": finalize error");
    co_return true;
  }
  const std::string& final_name = **published;
  logging::client_line(
      up.cause, logging::Level::Info, "upload accepted",
      "Files upload accepted: " + logged(final_name) + " (" + std::to_string(bytes) + " bytes)");
  // Names the file as it was placed, which under KeepBoth may differ from the name sent, as in "a
  // (1).txt (12 bytes)".
  up.done.saved.push_back(final_name + " (" + std::to_string(bytes) + " bytes)");
  co_return true;
}

// Opens the destination at the first file part; an outcome ends the request.
std::optional<UploadOutcome> open_destination(Upload& up) {
  // Root is judged only now, since it may come after other fields; a form without files never gets
  // this far.
  if (!up.root) {
    logging::client_line(up.cause, logging::Level::Warn, "upload rejected: missing root field",
                         "Files upload rejected: missing root field");
    return outcome::MissingDestination{};
  }
  auto location = files_location(*up.root, up.path);
  if (!location) {
    const std::string code(location.error().api_code());
    logging::client_line(up.cause, logging::Level::Warn,
                         {"upload rejected: invalid location", location.error().api_code_words()},
                         "Files upload rejected: invalid location '" + logged(*up.root) + "' (" + code + ")");
    return location.error();
  }
  auto folder = up.service.open_directory(location->root, location->path);
  if (!folder) {
    // These two kinds get their own outcomes so that the answer can speak of the destination;
    // other errors keep their general form.
    if (folder.error().kind() == FileDomainError::Kind::NotFound) return outcome::DestinationNotFound{};
    if (folder.error().kind() == FileDomainError::Kind::NotADirectory) return outcome::DestinationNotFolder{};
    return folder.error();
  }
  // Set only on success, which lets later file parts skip this function.
  up.destination.emplace(std::move(*folder));
  return std::nullopt;
}

}  // namespace

// The number goes before the last extension: "a.tar.gz" with 1 becomes "a.tar (1).gz", and "notes"
// becomes "notes (1)".
std::string keep_both_name(std::string_view base, std::uint32_t n) {
  std::string_view stem = base;
  std::string_view ext;
  const auto dot = base.rfind('.');
  // A name that starts with a dot, or whose last dot is its final character, is taken as having no
  // extension: ".profile" becomes ".profile (1)".
  if (!base.starts_with('.') && dot != std::string_view::npos && dot != 0 && dot + 1 != base.size()) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

boost::asio::awaitable<UploadOutcome> stream_files_upload(UploadLimits limits, const FileService& service,
                                                          http::Multipart& form, logging::Cause cause) {
  // The values go by position and must follow the order of the fields in Upload.
  Upload up{limits, service, cause, std::nullopt, {}, ConflictPolicy::Error, std::nullopt, 0, {}};
  for (;;) {
    auto next = co_await form.next_field();
    // A broken stream ends the loop, not the request's result: files stored before it are still
    // reported.
    if (!next) {
      logging::client_line(up.cause, upload_read_failure_level(next.error()), "upload multipart read error",
                           "Files upload multipart read error: " + next.error().message);
      up.done.errors.emplace_back("upload failed \u2014 multipart stream error");
      break;
    }
    if (!*next) break;
    http::MultipartField& field = **next;
    const std::string name = field.name().value_or("");
    if (name == "file") {
      // A refusal here ends the request before any file has been stored, since storing needs the
      // destination.
      if (!up.destination) {
        auto open = [&up] { return open_destination(up); };
        if (auto refused_destination = co_await async::run_blocking(std::move(open)))
          co_return std::move(*refused_destination);
      }
      const bool go_on = co_await store_file(up, field);
      if (!go_on) break;
      continue;
    }
    if (name != "conflictPolicy" && name != "root" && name != "path") continue;  // skipped unread
    auto text = co_await field.text();
    // A text field names a destination; one this long names none, and the
    // rest of it is never read.
    if (!text && text.error().kind == http::MultipartErrorKind::FieldTooLarge) {
      const logging::Words field_words = name == "conflictPolicy" ? logging::Words("conflictPolicy")
                                         : name == "root"         ? logging::Words("root")
                                                                  : logging::Words("path");
      logging::client_line(up.cause, logging::Level::Warn, {"upload rejected: oversized field", field_words},
                           "Files upload rejected: oversized " + name + " field");
      co_return outcome::InvalidDestination{};
    }
    if (name == "conflictPolicy") {
      // An unreadable policy is treated like an unknown one and becomes Error. The policy is read
      // anew for each file, so a later field affects the files after it.
      up.policy = parse_policy(text ? *text : std::string());
    } else if (name == "root") {
      // An unreadable root counts as missing and is refused at the first file part, whereas an
      // unreadable path is refused at once.
      up.root = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
    } else {
      if (!text) {
        logging::client_line(up.cause, logging::Level::Warn, "upload rejected: unreadable path field",
                             "Files upload rejected: unreadable path field (" + text.error().message + ")");
        co_return outcome::InvalidDestination{};
      }
      auto parsed = parse_path(*text);
      if (!parsed) {
        logging::client_line(up.cause, logging::Level::Warn, "upload rejected: unparseable path field",
                             "Files upload rejected: unparseable path field");
        co_return outcome::InvalidDestination{};
      }
      up.path = std::move(*parsed);
    }
  }
  // Also reached when no file part came; the response tells that case apart by its empty lists.
  co_return std::move(up.done);
}

logging::Level upload_read_failure_level(const http::MultipartError& error) {
  return error.cancelled ? logging::Level::Warn : logging::Level::Error;
}

// Picks one code by searching the joined error texts, so the wording used while storing and the
// words searched here must change together. The order of the tests decides, not the order of the
// errors: a write error followed by "Too many files" gives TOO_MANY_FILES.
std::string_view upload_failure_code(const std::vector<std::string>& errors) {
  std::string all;
  for (const auto& e : errors) {
    if (!all.empty()) all.push_back(' ');
    all += e;
  }
  auto has = [&all](std::string_view text) { return all.find(text) != std::string::npos; };
  if (has("Too many files")) return "TOO_MANY_FILES";
  if (has("exceeds size limit")) return "FILE_TOO_LARGE";
  if (has("rejected")) return "INVALID_FILENAME";
  if (has("multipart stream error")) return "INVALID_MULTIPART";
  if (has("create error") || has("write error") || has("flush error")) return "IO_ERROR";
  if (has("read error")) return "IO_ERROR";
  // Texts with none of these words end here, such as those for a finalize error or a folder that
  // could not be opened.
  return "PARTIAL_FAILURE";
}

http::Response file_errors_response(std::uint16_t status, std::string_view code, std::string_view message,
                                    const std::vector<std::string>& errors) {
  // The ordered form keeps the keys in the order written here.
  return json_response(status,
                       nlohmann::ordered_json{{"code", code}, {"error", message}, {"errors", errors}});
}

http::Response files_upload_response(const UploadOutcome& result) {
  if (std::holds_alternative<outcome::MissingDestination>(result)) {
    return file_error_response(400, "INVALID_MULTIPART", "Missing destination");
  }
  if (std::holds_alternative<outcome::InvalidDestination>(result)) {
    return file_error_response(400, "INVALID_MULTIPART", "Invalid destination");
  }
  if (const auto* error = std::get_if<FileDomainError>(&result)) return file_domain_error_response(*error);
  if (std::holds_alternative<outcome::DestinationNotFound>(result)) {
    return file_error_response(404, "NOT_FOUND", "Destination folder not found");
  }
  if (std::holds_alternative<outcome::DestinationNotFolder>(result)) {
    return file_error_response(400, "NOT_FOUND", "Destination is not a directory");
  }
  // The other outcomes have been answered above. One added without its own branch would make this
  // get throw.
  const auto& done = std::get<outcome::Done>(result);
  // Tested first, so a conflict decides the answer even when other files were saved.
  if (done.conflict) {
    return file_error_response(409, "ALREADY_EXISTS", "\"" + *done.conflict + "\" already exists");
  }
  // One saved file is enough for this answer; errors then only change the status to partial and
  // add the code and message.
  if (!done.saved.empty()) {
    nlohmann::ordered_json body;
    body["status"] = done.errors.empty() ? "ok" : "partial";
    body["saved"] = done.saved;
    body["errors"] = done.errors;
    if (!done.errors.empty()) {
      body["code"] = "PARTIAL_FAILURE";
      body["error"] = "Some files failed to upload";
    }
    return json_answer(body);
  }
  if (!done.errors.empty()) {
    return file_errors_response(400, upload_failure_code(done.errors), "Upload failed", done.errors);
  }
  return file_error_response(400, "NO_FILES", "No files uploaded");
}

Awaitable files_upload_handler(std::shared_ptr<AppState> state, http::Request& request) {
  auto form = http::Multipart::from_request(request);
  if (!form) co_return std::move(form.error());
  // The session is checked before any field is read, so a refused request stores nothing.
  auto gate = files_session(request.headers(), *state);
  if (!gate) co_return std::move(gate.error());
  request.mark_authenticated();
  // Kept in this coroutine for the whole upload, because the upload state only refers to it.
  const FileService service = service_of(*state);
  const UploadLimits limits{state->upload_max_file_bytes, state->upload_max_files};
  const UploadOutcome result = co_await stream_files_upload(limits, service, *form, session_cause(*gate));
  co_return files_upload_response(result);
}

}  // namespace virelant::files
