/*
 * Runs one request and one answer with the agent through two files in a per-user folder.
 * round_trip_full takes the process-wide lock, passes the commit point, writes the request and
 * then polls the answer file until its own request id appears or the time limit ends the wait.
 * File work runs through run_blocking, outside the coroutine, and the folder is checked anew at
 * each poll. parse_desktop_response turns the text into one typed variant, from which callers take
 * the kind they expect. Both file names are fixed, so two exchanges at once would overwrite each
 * other's files; the lock prevents that within the process.
 */
#include "apps/desktop/supervision/direct_access_bridge.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <system_error>

#include "shared/async/async_mutex.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/store/atomic_write.hpp"

namespace virelant::supervision {
namespace {

using BridgeJson = nlohmann::json;
using BridgeExchanged = std::expected<DesktopResponse, std::string>;

// REQUEST_SEQUENCE: one value per request id and one per temporary file.
std::atomic<std::uint64_t> request_sequence{0};

// BRIDGE_LOCK: one exchange at a time, held through the polling.
async::AsyncMutex& bridge_lock() {
  // Built on first use and shared by every exchange in the process.
  static async::AsyncMutex lock;
  return lock;
}

// The process id separates processes and the sequence separates calls within one, even if the
// clock repeats or steps back. An exchange draws twice: if its request id ends in "-7", its
// temporary file ends in "-8", provided nothing else draws between them.
std::string fresh_number_triple() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t seq = request_sequence.fetch_add(1);
  return std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(seq);
}

// Reads errno, so it has to be called straight after the failing system call, before another call
// can change it.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Field readers of an answer: false when the field does not fit.
template <class T>
bool bridge_fits(const BridgeJson& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return value.is_boolean();
  } else {
    // Serves the std::uint64_t fields: 5 fits, while -5 and 5.0 do not, so the conversion cannot
    // wrap or cut off a fraction. Checking types first also keeps get<T>() from throwing on a
    // wrong one.
    return value.is_number_unsigned();
  }
}
template <class T>
bool read_field(const BridgeJson& doc, const char* key, T& out) {
  const auto it = doc.find(key);
  // A required field has to be present with the right type; `out` is left untouched otherwise.
  if (it == doc.end() || !bridge_fits<T>(*it)) return false;
  out = it->get<T>();
  return true;
}
// Optional fields may be missing or null.
template <class T>
bool read_field(const BridgeJson& doc, const char* key, std::optional<T>& out) {
  const auto it = doc.find(key);
  // Absent and null both count as read and leave `out` as it was, which is empty for a fresh
  // record. A value of the wrong type still fails: "verified_at": null is accepted, "verified_at":
  // "soon" rejects the whole answer.
  if (it == doc.end() || it->is_null()) return true;
  if (!bridge_fits<T>(*it)) return false;
  out = it->get<T>();
  return true;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The per-user folder, opened without following a link, when it is a
// folder of this user that nobody else may write to; created 0700 when missing.
std::optional<base::UniqueFd> open_bridge_folder(const std::filesystem::path& dir, bool create) {
  // Only the write step creates the folder. A poll passes false, so a folder that vanishes during
  // the wait ends the exchange instead of being made anew.
  if (create) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec) && !ec) {
      // The error is not looked at here: if the parent is still missing, mkdir fails as well.
      // EEXIST is accepted because another process may have created the folder since the check
      // above; the tests below then decide about it.
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    }
  }
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Judged on the open descriptor, so the result holds for the folder that was opened, even if the
  // path is replaced meanwhile. Mode 0755 passes; 0775 is refused for its group write bit.
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  return fd;
}

// One look at the answer file: none when it is missing, not a regular file
// of this user, a link, too long, or unreadable as an answer.
std::optional<DesktopResponse> read_bridge_answer(int dir_fd) {
  const std::string name(kBridgeResponseName);
  // Opened relative to the checked folder, not by its full path. O_NONBLOCK matters if the name is
  // a FIFO: a plain open would wait for a writer, whereas this one returns and the regular-file
  // test refuses it.
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  const auto bytes = store::read_fd(fd.get(), kMaxBridgeAnswerBytes);
  if (!bytes) return std::nullopt;
  return parse_desktop_response(*bytes);
}

// What one poll saw: the folder failed its check, or an answer (maybe none).
struct BridgePoll {
  // Ends the exchange at once, whereas an empty answer only means that polling goes on.
  bool folder_unsafe = false;
  std::optional<DesktopResponse> answer;
};

}  // namespace

// The commit point is not written out: it concerns this process only. Keys stay in the order they
// are added, because ordered_json keeps insertion order.
nlohmann::ordered_json desktop_request_json(std::string_view request_id, const BridgeRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["request_id"] = std::string(request_id);
  out["operation"] = request.operation;
  if (request.endpoint) out["endpoint"] = *request.endpoint;
  if (request.enrollment_id) out["enrollment_id"] = *request.enrollment_id;
  if (request.lifecycle_request_id) out["lifecycle_request_id"] = *request.lifecycle_request_id;
  if (request.replacement_enrollment_id)
    out["replacement_enrollment_id"] = *request.replacement_enrollment_id;
  return out;
}

std::string next_request_id() { return fresh_number_triple(); }

nlohmann::ordered_json VerificationResponse::to_json() const {
  nlohmann::ordered_json out;
  out["status"] = status;
  out["message"] = message;
  out["canonical_endpoint"] = or_null(canonical_endpoint);
  return out;
}

nlohmann::ordered_json DirectAccessStatus::to_json() const {
  nlohmann::ordered_json out;
  out["configured"] = configured;
  out["activation_requested"] = activation_requested;
  out["active"] = active;
  out["canonical_endpoint"] = or_null(canonical_endpoint);
  out["verified_at"] = or_null(verified_at);
  out["connection_security"] = or_null(connection_security);
  out["entrance_configured"] = entrance_configured;
  out["validator_enrolled"] = validator_enrolled;
  out["validator_online"] = validator_online;
  return out;
}

nlohmann::ordered_json ValidatorEnrollmentStatus::to_json() const {
  nlohmann::ordered_json out;
  out["enrollment_id"] = enrollment_id;
  out["state"] = state;
  out["expires_in"] = expires_in;
  out["candidate_fingerprint"] = or_null(candidate_fingerprint);
  out["display_label"] = or_null(display_label);
  out["validator_id"] = or_null(validator_id);
  return out;
}

std::optional<DesktopResponse> parse_desktop_response(std::string_view text) {
  const auto parsed = base::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const BridgeJson& doc = *parsed;
  DesktopResponse r;
  std::string kind;
  if (!read_field(doc, "request_id", r.request_id) || !read_field(doc, "kind", kind)) return std::nullopt;
  // Stays false for an unknown kind, so such an answer is dropped at the end.
  bool ok = false;
  if (kind == "verification") {
    VerificationResponse v;
    // The chain stops at the first field that does not fit. The body may then be half filled, but
    // it never leaves this function, because a false `ok` returns none.
    ok = read_field(doc, "status", v.status) && read_field(doc, "message", v.message) &&
         read_field(doc, "canonical_endpoint", v.canonical_endpoint);
    r.body = std::move(v);
  } else if (kind == "status") {
    DirectAccessStatus s;
    ok = read_field(doc, "configured", s.configured) &&
         read_field(doc, "activation_requested", s.activation_requested) &&
         read_field(doc, "active", s.active) && read_field(doc, "canonical_endpoint", s.canonical_endpoint) &&
         read_field(doc, "verified_at", s.verified_at) &&
         read_field(doc, "connection_security", s.connection_security) &&
         read_field(doc, "entrance_configured", s.entrance_configured) &&
         read_field(doc, "validator_enrolled", s.validator_enrolled) &&
         read_field(doc, "validator_online", s.validator_online);
    r.body = std::move(s);
  } else if (kind == "validator_enrollment") {
    ValidatorEnrollmentStatus e;
    ok = read_field(doc, "enrollment_id", e.enrollment_id) && read_field(doc, "state", e.state) &&
         read_field(doc, "expires_in", e.expires_in) &&
         read_field(doc, "candidate_fingerprint", e.candidate_fingerprint) &&
         read_field(doc, "display_label", e.display_label) && read_field(doc, "validator_id", e.validator_id);
    r.body = std::move(e);
  } else if (kind == "validator_enrollment_cancelled") {
    // These kinds carry no fields of their own, so naming the kind is enough.
    ok = true;
    r.body = ValidatorEnrollmentCancelled{};
  } else if (kind == "validator_lifecycle_status") {
    ValidatorLifecycleStatus l;
    // "request_id_inner" is a separate key from the outer "request_id", which identifies the
    // exchange and is the one round_trip_full compares.
    ok = read_field(doc, "request_id_inner", l.request_id_inner) && read_field(doc, "action", l.action) &&
         read_field(doc, "status", l.status) && read_field(doc, "expires_in", l.expires_in);
    r.body = std::move(l);
  } else if (kind == "validator_lifecycle_started") {
    ValidatorLifecycleStarted l;
    ok = read_field(doc, "request_id_inner", l.request_id_inner) && read_field(doc, "action", l.action);
    r.body = std::move(l);
  } else if (kind == "validator_lifecycle_cancelled") {
    ok = true;
    r.body = ValidatorLifecycleCancelled{};
  } else if (kind == "replacement_enrolled") {
    ReplacementEnrolled e;
    ok = read_field(doc, "validator_id", e.validator_id);
    r.body = std::move(e);
  } else if (kind == "error") {
    AgentError e;
    ok = read_field(doc, "message", e.message);
    r.body = std::move(e);
  }
  if (!ok) return std::nullopt;
  return r;
}

std::expected<void, std::string> require_running(const ServerProcessState& state, std::string_view message) {
  // The gate first, then the state text under its own lock.
  if (state.logout_in_progress.load(std::memory_order_acquire) || state.state.get() != "running") {
    return std::unexpected(std::string(message));
  }
  return {};
}

std::expected<void, std::string> atomic_write_json(const std::filesystem::path& path,
                                                   const nlohmann::ordered_json& record) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::filesystem::path temporary = path;
  // The name "direct-access-desktop-request.json" becomes
  // "direct-access-desktop-request.json.tmp-" and the triple. The file has to sit beside its
  // target, because rename cannot move it across file systems.
  temporary.replace_extension(".json.tmp-" + fresh_number_triple());
  std::string bytes;
  try {
    // dump throws on text that is not valid UTF-8. Doing it before the file is created leaves
    // nothing to remove in that case.
    bytes = record.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // O_EXCL makes the open fail if the name already exists, so an existing file is never reused or
  // truncated.
  base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno_text("create"));
  std::optional<std::string> failure;
  std::size_t written = 0;
  // write may take only part of the data: if it takes 200 of 300 bytes, the next turn sends the
  // last 100. An interrupted call is repeated and not counted as a failure.
  while (!failure && written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      failure = errno_text("write");
    else
      written += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that after a crash the final name does not point to data that
  // never reached the disk. The rename then replaces the target in one step, and a reader sees the
  // old record or the whole new one.
  if (!failure && ::fsync(fd.get()) != 0) failure = errno_text("sync");
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno_text("rename");
  // The failure text was already taken, so unlink may change errno without harm to it.
  if (failure) {
    ::unlink(temporary.c_str());
    return std::unexpected(*failure);
  }
  return {};
}

// An operation not listed here counts as changing the agent, and round_trip_full refuses it
// without a commit point. A new operation that only reads has to be added here before it can go
// without one.
bool bridge_operation_reads(std::string_view operation) {
  return operation == "get_status" || operation == "verify_endpoint" ||
         operation == "get_validator_enrollment_status" || operation == "get_validator_lifecycle_status";
}

boost::asio::awaitable<BridgeExchanged> round_trip_full(std::filesystem::path config_dir,
                                                        BridgeRequest request, BridgeTiming timing) {
  // Held until the coroutine ends, on every return path. The commit point is passed after this
  // wait, so an exchange queued behind another one meets a quit that began in the meantime.
  auto held = co_await bridge_lock().lock();
  if (request.commit) {
    if (!request.commit->pass()) co_return CommitPoint::refusal();
  } else if (!bridge_operation_reads(request.operation)) {
    // Stops a build with assertions. With NDEBUG the caller gets the no-contact sentence, and in
    // both cases nothing is written for the agent.
    assert(false && "a bridge operation that changes the agent was sent without a commit point");
    co_return std::unexpected(std::string(kBridgeNoContact));
  }
  const std::string id = next_request_id();
  const auto request_path = config_dir / kBridgeRequestName;
  const nlohmann::ordered_json record = desktop_request_json(id, request);
  // Captures references to this coroutine's locals, so they have to stay alive until the blocking
  // job is done; awaiting it right below keeps them so.
  auto write = [&config_dir, &request_path, &record] {
    if (!open_bridge_folder(config_dir, true)) return false;
    return atomic_write_json(request_path, record).has_value();
  };
  if (!co_await async::run_blocking(write)) co_return std::unexpected(std::string(kBridgeNoContact));

  // Started after the write, so waiting for the lock and writing do not use up the limit. The
  // steady clock is not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Tested before each look. With the defaults of 100 ms and 14000 ms that allows about 140
    // looks at most; a limit of zero ends the exchange without one.
    if (std::chrono::steady_clock::now() - started >= timing.limit) {
      co_return std::unexpected(std::string(kBridgeNoResponse));
    }
    auto look = [&config_dir] {
      BridgePoll poll;
      const auto dir = open_bridge_folder(config_dir, false);
      if (!dir) {
        poll.folder_unsafe = true;
      } else {
        poll.answer = read_bridge_answer(dir->get());
      }
      return poll;
    };
    BridgePoll poll = co_await async::run_blocking(look);
    if (poll.folder_unsafe) co_return std::unexpected(std::string(kBridgeNoContact));
    // The answer file is not removed after use, so an earlier exchange's answer may still lie
    // there. It fails the id comparison and polling goes on, as it does for a missing or
    // unreadable answer.
    if (poll.answer && poll.answer->request_id == id) co_return std::move(*poll.answer);
    co_await timer_sleep(timing.poll);
  }
}

boost::asio::awaitable<BridgeExchanged> round_trip(std::filesystem::path config_dir, std::string operation,
                                                   std::optional<std::string> endpoint,
                                                   std::optional<std::string> enrollment_id,
                                                   BridgeTiming timing) {
  // No commit point is set, so this shortcut works only for operations that read; "deactivate"
  // sent through it would be refused.
  BridgeRequest request;
  request.operation = std::move(operation);
  request.endpoint = std::move(endpoint);
  request.enrollment_id = std::move(enrollment_id);
  co_return co_await round_trip_full(std::move(config_dir), std::move(request), timing);
}

}  // namespace virelant::supervision
