/*
 * Polls a folder for a JSON request file, claims it by renaming, parses it strictly, hands it to
 * handle_request and writes the answer beside it. The thread started by spawn owns the
 * BridgeFolder and calls poll_once between waits, so requests run one at a time. The order inside
 * a pass matters: look with lstat, rename, check again on the open descriptor, delete the claimed
 * file, and only then run the operation. A request that cannot be read or parsed is dropped
 * without an answer file.
 */
#include "server/direct_access/desktop_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "server/http/response.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/log/log.hpp"
#include "shared/store/atomic_write.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::direct_access::desktop_bridge {
namespace {

namespace fs = std::filesystem;
using logging::log_warn;

// The position of each name must equal the value of its DesktopOperation enumerator, because
// parse_operation casts the index. "activate" sits at index 2 and so becomes Activate; inserting a
// name here without the same change in the enum would run the wrong operation.
constexpr std::array<std::string_view, 13> kOperationNames = {
    "verify_endpoint",
    "get_status",
    "activate",
    "deactivate",
    "get_validator_enrollment_status",
    "confirm_validator_enrollment",
    "cancel_validator_enrollment",
    "start_validator_replacement",
    "start_validator_removal",
    "get_validator_lifecycle_status",
    "cancel_validator_lifecycle",
    "commit_replacement_enrollment",
    "cancel_replacement_enrollment",
};

// A text or null member; false when it has another type.
bool read_optional_text(const nlohmann::json& value, std::optional<std::string>& out) {
  // An explicit null leaves `out` unset, so it means the same as leaving the key out.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// With lstat data a symbolic link fails the S_ISREG test, whatever it points to.
bool owned_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// Expects a file that owned_regular_file has already turned down; a regular file reaching the last
// line can then only have failed on its owner.
std::string describe_refusal(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  return "it is owned by user " + std::to_string(st.st_uid);
}

// Reads the claimed request without following a link, insisting again (on
// the descriptor itself) that it is a small regular file of ours: the
// request may have been swapped between the look and the rename.
std::optional<std::string> read_claimed(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the name is now a link, and O_NONBLOCK keeps a FIFO put in
  // its place from hanging the bridge thread.
  http::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    log_warn("Desktop Direct Access request refused: the claimed request could not be opened safely: " +
             std::string(std::strerror(errno)));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!owned_regular_file(st)) {
    log_warn("Desktop Direct Access request refused: " + describe_refusal(st));
    return std::nullopt;
  }
  auto text = store::read_fd(fd.get(), kMaxRequestBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::uint64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value; it
  // becomes 0 instead.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace

// The match is exact and case-sensitive, so "Activate" yields none.
std::optional<DesktopOperation> parse_operation(std::string_view name) {
  for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
    if (kOperationNames[i] == name) return static_cast<DesktopOperation>(i);
  }
  return std::nullopt;
}

std::optional<DesktopRequest> parse_request(std::string_view text) {
  auto parsed = base::parse_json_object_strict(text);
  if (!parsed) return std::nullopt;
  DesktopRequest request;
  bool have_id = false;
  bool have_operation = false;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "request_id") {
      if (!value.is_string()) return std::nullopt;
      request.request_id = value.get<std::string>();
      have_id = true;
    } else if (key == "operation") {
      if (!value.is_string()) return std::nullopt;
      const auto operation = parse_operation(value.get_ref<const std::string&>());
      if (!operation) return std::nullopt;
      request.operation = *operation;
      have_operation = true;
    } else if (key == "endpoint") {
      if (!read_optional_text(value, request.endpoint)) return std::nullopt;
    } else if (key == "enrollment_id") {
      if (!read_optional_text(value, request.enrollment_id)) return std::nullopt;
    } else if (key == "lifecycle_request_id") {
      if (!read_optional_text(value, request.lifecycle_request_id)) return std::nullopt;
    } else if (key == "replacement_enrollment_id") {
      if (!read_optional_text(value, request.replacement_enrollment_id)) return std::nullopt;
    } else {
      // One unknown key refuses the whole request, so a misspelt optional key cannot be silently
      // ignored.
      return std::nullopt;
    }
  }
  // The flags are needed because a default DesktopRequest already holds GetStatus and an empty id;
  // without them a request missing its operation would run as a status query.
  if (!have_id || !have_operation) return std::nullopt;
  return request;
}

std::string DesktopResponse::to_text() const {
  nlohmann::ordered_json out;
  out["request_id"] = request_id;
  out["kind"] = kind;
  // Fields are assigned after the two envelope keys, so a field named `request_id` or `kind` would
  // overwrite the envelope value.
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return out.dump();
}

// The view points into the caller's string, so `id` must outlive the result.
std::optional<std::string_view> valid_enrollment_id(const std::optional<std::string>& id) {
  if (!id || id->empty() || id->size() > kMaxIdBytes) return std::nullopt;
  return std::string_view(*id);
}

std::expected<void, std::error_code> atomic_write_json(const fs::path& path,
                                                       const DesktopResponse& response) {
  if (path.has_parent_path()) {
    if (auto made = store::create_private_folder(path.parent_path()); !made)
      return std::unexpected(made.error());
  }
  store::AtomicOptions options;
  options.mode = 0600;
  // The process id and clock reading make it unlikely that two writers choose the same temporary
  // name, which matters because the file is created exclusively.
  options.temp_name = store::with_extension(path.filename(), "json.tmp-" + std::to_string(::getpid()) + "-" +
                                                                 std::to_string(unix_nanos_now()))
                          .string();
  return store::atomic_replace(path, response.to_text(), options);
}

BridgeFolder::BridgeFolder(fs::path folder, std::shared_ptr<AppState> state, VerificationTools tools)
    : folder_(std::move(folder)), state_(std::move(state)), tools_(std::move(tools)) {}

void BridgeFolder::poll_once() {
  const fs::path request_path = folder_ / kRequestFile;
  const fs::path processing_path = folder_ / kProcessingFile;
  struct stat st {};
  // lstat looks at the name itself, so a link is seen as a link. A failure, normally because no
  // request is waiting, ends the pass quietly.
  if (::lstat(request_path.c_str(), &st) != 0) return;
  if (!owned_regular_file(st)) {
    const auto seen = std::make_tuple(st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec),
                                      static_cast<std::int64_t>(st.st_ctim.tv_nsec));
    // Replacing or altering the refused file changes its inode or change time, so it is logged
    // again.
    if (last_refused_ != seen) {
      last_refused_ = seen;
      log_warn("Desktop Direct Access request refused: " + describe_refusal(st) + "; left unanswered");
    }
    return;
  }
  // A request of 4096 bytes passes; one of 4097 is deleted unread and gets no answer.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRequestBytes) {
    std::error_code ignored;
    fs::remove(request_path, ignored);
    return;
  }
  // The rename frees the request name at once, so a new request dropped during a long operation
  // waits for the next pass. It also replaces a processing file left by an interrupted run.
  if (::rename(request_path.c_str(), processing_path.c_str()) != 0) return;
  const auto text = read_claimed(processing_path);
  {
    std::error_code ignored;
    // Deleted whether or not the read succeeded, and before the operation runs.
    fs::remove(processing_path, ignored);
  }
  if (!text) return;
  const auto request = parse_request(*text);
  if (!request) return;
  const auto response = handle_request(*request, *state_, tools_);
  // The request file is already gone here, so a failed write is logged and the operation is not
  // run again.
  if (auto written = atomic_write_json(folder_ / kResponseFile, response); !written) {
    log_warn("Desktop Direct Access bridge could not write a response: " + written.error().message());
  }
}

direct_access::BackgroundThread spawn(fs::path folder, std::shared_ptr<AppState> state,
                                      VerificationTools tools) {
  // The lambda is mutable so that its captures can be moved into the BridgeFolder.
  auto loop = [folder = std::move(folder), state = std::move(state),
               tools = std::move(tools)](std::stop_token stop) mutable {
    if (auto made = store::create_private_folder(folder); !made) {
      log_warn("Desktop Direct Access bridge could not create its folder: " + made.error().message());
    }
    // Requests are trusted by where they lie: anyone else who may write the
    // folder could drop one.
    if (auto mine = store::is_private_folder(folder); !mine || !*mine) {
      log_warn("Desktop Direct Access bridge refused: " + folder.string() +
               " is not a folder of this user that only its owner may write");
      return;
    }
    BridgeFolder bridge(std::move(folder), std::move(state), std::move(tools));
    std::mutex mutex;
    std::condition_variable_any wake;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // The predicate is constantly false, so a spurious wake-up does not shorten the interval,
        // while a stop request ends the wait at once. The mutex guards no data; the wait just
        // needs a lock.
        wake.wait_for(lock, stop, kPollInterval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      bridge.poll_once();
    }
  };
  return direct_access::BackgroundThread("da-desktop-bridge", std::move(loop));
}

}  // namespace virelant::direct_access::desktop_bridge
