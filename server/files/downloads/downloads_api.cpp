/*
 * Serves the download folder over HTTP: listing it, sending one file, browsing folders for a
 * replacement and recording a request to switch. Each handler checks the session first, and the
 * Admin's routes also check the role, before disk work goes to the blocking pool, through
 * heavy_answer for listings and through blocking for the rest. The work functions return a Result,
 * whose DownloadError becomes the response. Listing, browsing and access requests hold the store
 * lock while they use the permissions record: shared for reading, exclusive for writing. The
 * revision ties the calls together: a listing hands it out, and a download or a subfolder request
 * must present the same one. Folders are opened twice around the work, so that a swap in between
 * is reported as SourceChanged.
 */
#include "server/files/downloads/downloads_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <variant>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/files/content_headers.hpp"
#include "server/files/downloads/revalidating_stream.hpp"
#include "server/files/file_service.hpp"
#include "server/files/route_support.hpp"
#include "server/files/safe_path.hpp"
#include "server/files/unicode_case.hpp"
#include "server/http/extract.hpp"
#include "server/http/json_record.hpp"
#include "server/http/router.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::downloads {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;
using download_permissions::AccessRequest;
using download_permissions::allowed_name;
using download_permissions::Location;
using download_permissions::LockKind;
using download_permissions::RequestState;
using download_permissions::RequestTarget;
using download_permissions::StoreLock;
using download_permissions::SubfolderTarget;
using download_permissions::SystemTime;
using nlohmann::json;

// The work functions fail with a DownloadError and never build a response themselves, except that
// heavy_answer turns their result into one while still on the pool.
template <class T>
using Result = std::expected<T, DownloadError>;

// The order here is the order in which places_work offers the places.
constexpr Location kLocations[] = {Location::VireLant, Location::Downloads, Location::Documents,
                                   Location::Desktop, Location::Other};

// --- request records -------------------------------------------------------

std::expected<Components, std::string> checked_path(std::vector<std::string> components) {
  // The prefix names the JSON field, since the text goes back as the reason the body was refused.
  auto path = files::SafeRelativePath::create(std::move(components));
  if (!path) return std::unexpected("path: " + std::string(files::message(path.error())));
  return path->components();
}

// Three outcomes: absent text succeeds with an empty optional, valid text succeeds with the UUID,
// and malformed text is the error. Callers must test the outer result before they look at the
// inner one.
std::expected<std::optional<base::Uuid>, std::string> checked_revision(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<base::Uuid>();
  auto uuid = base::parse_uuid(*text);
  if (!uuid) return std::unexpected("revision: invalid UUID " + json(*text).dump());
  return std::optional<base::Uuid>(*uuid);
}

// --- helpers -------------------------------------------------------------

bool is_viewer_admin(const AppState& state, const std::string& token) {
  return token.empty() || (state.live_roster && state.live_roster->is_admin(token));
}

// The work on the blocking pool; a lost task is IO_ERROR.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> blocking(F work) {
  using R = std::invoke_result_t<F>;
  // The optional spares R a default constructor and outlives the try block. If it is still empty
  // afterwards, the task threw and the caller gets IoError.
  std::optional<R> result;
  try {
    R done = co_await async::run_blocking(std::move(work));
    result.emplace(std::move(done));
  } catch (...) {
    // Lost work: whose it was is not known here.
    logging::client_line(logging::Cause::unpaired(), logging::Level::Error, "Download folder task failed", {},
                         {{"error", async::describe_exception(std::current_exception())}});
  }
  if (!result) co_return R(std::unexpected(DownloadError::IoError));
  co_return std::move(*result);
}

// Only a lock held by someone else is reported as SourceBusy, which a caller may retry; other
// failures are IoError. The returned lock must stay in scope for as long as the record is used,
// because its lifetime is the protection.
Result<StoreLock> take_lock(const DownloadSources& sources, LockKind kind) {
  auto lock = sources.store().lock(kind);
  if (!lock) {
    return std::unexpected(lock.error() == std::errc::operation_would_block ? DownloadError::SourceBusy
                                                                            : DownloadError::IoError);
  }
  return std::move(*lock);
}

// Splits the clock into whole seconds and the nanoseconds left over: 12.5 s after the epoch
// becomes secs 12, nanos 500000000. A clock set before 1970 gives none, because the seconds are
// stored unsigned.
std::optional<SystemTime> now_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return SystemTime{static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

// A pending request counts for 900 seconds after it was recorded; one dated
// in the future does not count.
bool pending_now(const Permissions& record) {
  if (!record.replacement || record.replacement->state != RequestState::Pending) return false;
  const auto now = now_time();
  if (!now) return false;
  const SystemTime& created = record.replacement->created;
  const auto window = static_cast<std::uint64_t>(kRequestPendingWindow.count());
  // Rejecting future times first also keeps the unsigned subtraction below from wrapping to a huge
  // value.
  if (created.secs > now->secs || (created.secs == now->secs && created.nanos > now->nanos)) return false;
  const std::uint64_t elapsed = now->secs - created.secs;
  // The nanoseconds matter only in the last second. A request made at 1000 s and 500 ns is still
  // pending at 1900 s and 499 ns, and stops counting at 1900 s and 500 ns, exactly 900 s later.
  return elapsed < window || (elapsed == window && now->nanos < created.nanos);
}

// The answers depend on the caller's role and on the folder at this moment, so no-store keeps
// caches from replaying one later.
http::Response json_answer(const json& body) {
  auto response = files::json_response(200, body);
  response.headers.set("cache-control", "no-store");
  return response;
}

http::Response answer_of(const Result<json>& result) {
  if (!result) return download_error_response(result.error());
  return json_answer(*result);
}

json uuid_or_null(const std::optional<base::Uuid>& uuid) {
  return uuid ? json(uuid->to_string()) : json(nullptr);
}

// The folder a standard place stands for; none for "other".
std::optional<Components> place_folder(Location location, const Components& builtin) {
  switch (location) {
    case Location::VireLant:
      return builtin;
    case Location::Downloads:
      return Components{"Downloads"};
    case Location::Documents:
      return Components{"Documents"};
    case Location::Desktop:
      return Components{"Desktop"};
    case Location::Other:
      return std::nullopt;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new Location is left out.
  return std::nullopt;
}

// A comparison that fails counts as "different", so callers stop with SourceChanged instead of
// going on with a directory they could not confirm.
bool same_directory(const Directory& a, const Directory& b) {
  auto same = Directory::same_directory(a, b);
  return same && *same;
}

// True for an empty path as well. That suits subfolders_work, where it means the active folder
// itself; requested_target has to refuse the empty path on its own.
bool all_allowed(const Components& components) {
  return std::ranges::all_of(components, [](const std::string& c) { return allowed_name(c); });
}

// --- listing ---------------------------------------------------------------

Result<json> list_work(const DownloadSources& sources, bool admin) {
  // The lock lives until the function returns, so access_work, which takes it exclusively, cannot
  // rewrite the record halfway through.
  auto lock = take_lock(sources, LockKind::Shared);
  if (!lock) return std::unexpected(lock.error());
  auto record = sources.store().read();
  if (!record) return std::unexpected(DownloadError::IoError);
  // Starts as the answer for no usable folder; the early returns below send it with whatever has
  // been filled in so far. A pending change is revealed to the Admin only.
  json answer{{"can_choose", admin},    {"change_pending", admin && pending_now(*record)},
              {"files", json::array()}, {"folder", nullptr},
              {"revision", nullptr},    {"source_status", nullptr}};
  auto folder = sources.active(*record);
  if (!folder) {
    // A revoked folder is a normal answer with a status that the Viewer can show, not an error
    // response. Other errors end the request.
    if (folder.error() != DownloadError::SourceRevoked) return std::unexpected(folder.error());
    answer["source_status"] = "revoked";
    return answer;
  }
  // A folder that is merely unavailable is still named, without files.
  answer["folder"] = folder->label();
  // Open, list, then open again: the store lock does not stop other programs from moving or
  // replacing the folder on disk, so the names count only if both openings agree.
  auto first = sources.open_active(*folder);
  if (!first) return answer;
  auto listed = list_names(first->dir, ListKind::Files);
  if (!listed) return answer;
  auto second = sources.open_active(*folder);
  if (!second) return std::unexpected(second.error());
  if (second->revision != first->revision || !same_directory(first->dir, second->dir)) {
    return std::unexpected(DownloadError::SourceChanged);
  }
  // One reading of the clock for the whole listing, so that files with equal time stamps get equal
  // ages.
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : *listed) {
    answer["files"].push_back(
        json{{"modified", modified_text(entry.modified, now)}, {"name", entry.name}, {"size", entry.size}});
  }
  // The Viewer sends this value back in the x-virelant-download-source header to download a file.
  // It stays null on the early returns, where no files are listed either.
  answer["revision"] = first->revision.to_string();
  return answer;
}

// --- file download -----------------------------------------------------------

struct OpenedDownload {
  files::safe_fs::platform::UniqueFd file;
  std::uint64_t size = 0;
};

// Opens one file of the revision the Viewer listed. It goes through open_revision before and after
// the checks, so the file is handed over only if the same directory still stands for that
// revision. The caller receives ownership of the open descriptor.
Result<OpenedDownload> open_download(const DownloadSources& sources, const std::string& name,
                                     const base::Uuid& revision) {
  // Must come before any opening: the name is taken from the URL, and list_names shows only names
  // that pass this same test.
  if (!validate_name(name)) return std::unexpected(DownloadError::InvalidPath);
  auto first = sources.open_revision(revision);
  if (!first) return std::unexpected(first.error());
  auto file = first->dir.open_file(name);
  if (!file) return std::unexpected(DownloadError::NotFound);
  struct stat st {};
  // Examines the open descriptor rather than the name, so the link count and size belong to the
  // very file that will be sent. A file with a second link gets the same NotFound as a missing
  // one, in line with the listing, which leaves it out.
  if (::fstat(file->fd.get(), &st) != 0 || st.st_nlink > 1) return std::unexpected(DownloadError::NotFound);
  auto identity = directory_identity(first->dir);
  if (!identity) return std::unexpected(DownloadError::SourceUnavailable);
  // A file whose device differs from its folder's, such as one mounted over a name, does not count
  // as part of the folder.
  if (static_cast<std::uint64_t>(st.st_dev) != identity->device)
    return std::unexpected(DownloadError::NotFound);
  auto second = sources.open_revision(revision);
  if (!second) return std::unexpected(second.error());
  if (!same_directory(first->dir, second->dir)) return std::unexpected(DownloadError::SourceChanged);
  return OpenedDownload{std::move(file->fd), static_cast<std::uint64_t>(st.st_size)};
}

// The revision the Viewer listed: tab or visible ASCII only, and a UUID.
std::optional<base::Uuid> source_header(const http::Headers& headers) {
  auto value = headers.get("x-virelant-download-source");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    // Bytes of 0x80 and above are refused whether char is signed or not: they are negative in the
    // first case and above 0x7E in the second.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return base::parse_uuid(*value);
}

// --- folder browser ----------------------------------------------------------

Result<json> places_work(const DownloadSources& sources, const Permissions& record,
                         const FolderRequest& body) {
  // The list of places takes no arguments, so the only accepted body has an empty path and neither
  // location nor revision.
  if (body.has_location || !body.path.empty() || body.revision)
    return std::unexpected(DownloadError::InvalidPath);
  json answer{
      {"folder", nullptr}, {"locations", json::array()}, {"replacement", nullptr}, {"revision", nullptr}};
  std::optional<base::Uuid> revision;
  Components current;
  // Having no active folder is not an error here: the Admin must still be offered places to choose
  // from, so folder and revision simply stay null.
  if (auto active = sources.active(record)) {
    answer["folder"] = active->label();
    // The label is given even when the folder cannot be opened; the revision is then missing,
    // which also decides what is offered below.
    if (auto opened = sources.open_active(*active)) revision = opened->revision;
    current = active->full_path();
  }
  for (const auto location : kLocations) {
    const auto folder = place_folder(location, sources.builtin());
    // Leaves out the place already in use, but only while it opens. If the active folder is
    // Documents and it cannot be opened, Documents stays on offer; requested_target follows the
    // same rule before it answers AlreadyActive.
    if (revision && folder && *folder == current) continue;
    answer["locations"].push_back(json{{"id", download_permissions::location_text(location)},
                                       {"label", download_permissions::location_label(location)}});
  }
  if (record.replacement) {
    const auto& request = *record.replacement;
    const bool denied = request.state == RequestState::Denied;
    // A denial is shown however old it is, while a pending request disappears once its 900 seconds
    // are over.
    if (denied || pending_now(record)) {
      answer["replacement"] =
          json{{"label", request.target.label()}, {"state", denied ? "denied" : "pending"}};
    }
  }
  answer["revision"] = uuid_or_null(revision);
  return answer;
}

Result<json> subfolders_work(const DownloadSources& sources, const Permissions& record,
                             const FolderRequest& body) {
  if (body.has_location) return std::unexpected(DownloadError::AccessRequired);
  if (!all_allowed(body.path)) return std::unexpected(DownloadError::InvalidPath);
  auto active = sources.active(record);
  if (!active) return std::unexpected(active.error());
  auto first = sources.open_active(*active);
  if (!first) return std::unexpected(first.error());
  // The revision is optional when browsing. When it is given, it must match, so a path chosen in
  // one folder is not applied to its successor.
  if (body.revision && *body.revision != first->revision)
    return std::unexpected(DownloadError::SourceChanged);
  auto target = DownloadSources::descend(first->dir, body.path);
  if (!target || !directory_identity(*target)) return std::unexpected(DownloadError::SourceUnavailable);
  auto listed = list_names(*target, ListKind::Folders);
  if (!listed) return std::unexpected(DownloadError::SourceUnavailable);
  auto target_status = target->status();
  if (!target_status) return std::unexpected(DownloadError::SourceUnavailable);
  json folders = json::array();
  for (const auto& entry : *listed) {
    // Only folders reached without a link and on the same volume.
    auto child = target->child(entry.name);
    // A child that cannot be opened is left out without failing the listing, so one unreadable
    // folder does not hide the others.
    if (!child) continue;
    auto status = child->status();
    if (status && status->device == target_status->device) folders.push_back(entry.name);
  }
  // Walks down again from a fresh opening and compares the deepest directories. This also notices
  // a change in a folder between the active one and the target, which comparing only the top would
  // miss.
  auto second = sources.open_active(*active);
  if (!second) return std::unexpected(second.error());
  auto again = DownloadSources::descend(second->dir, body.path);
  if (!again) return std::unexpected(DownloadError::SourceUnavailable);
  if (second->revision != first->revision || !same_directory(*target, *again)) {
    return std::unexpected(DownloadError::SourceChanged);
  }
  // The label is built from the full path: an active folder of Documents and a requested path of
  // "a", "b" give home_label the components Documents, a, b.
  Components shown = active->full_path();
  shown.insert(shown.end(), body.path.begin(), body.path.end());
  return json{{"folder", home_label(shown)}, {"folders", std::move(folders)}};
}

// Both modes work under one shared lock and from one reading of the record, so they receive the
// record instead of reading it again.
Result<json> browse_work(const DownloadSources& sources, const FolderRequest& body, bool places) {
  auto lock = take_lock(sources, LockKind::Shared);
  if (!lock) return std::unexpected(lock.error());
  auto record = sources.store().read();
  if (!record) return std::unexpected(DownloadError::IoError);
  return places ? places_work(sources, *record, body) : subfolders_work(sources, *record, body);
}

// --- access request ----------------------------------------------------------

Result<RequestTarget> requested_target(const DownloadSources& sources, const Permissions& record,
                                       const AccessRequestBody& body) {
  // Exactly two shapes are accepted: a path with its revision, for a folder below the active one,
  // or a location alone. Any other mix falls through to InvalidPath at the end.
  if (!body.location && body.path && body.revision) {
    const Components& path = *body.path;
    if (path.empty() || !all_allowed(path)) return std::unexpected(DownloadError::InvalidPath);
    auto active = sources.active(record);
    if (!active) return std::unexpected(active.error());
    auto first = sources.open_active(*active);
    if (!first) return std::unexpected(first.error());
    if (first->revision != *body.revision) return std::unexpected(DownloadError::SourceChanged);
    auto reached = DownloadSources::descend(first->dir, path);
    if (!reached) return std::unexpected(DownloadError::SourceUnavailable);
    // The path was walked from the first opening, so the active folder must still be that
    // directory and carry the requested revision before the result is used.
    auto second = sources.open_active(*active);
    if (!second) return std::unexpected(second.error());
    if (second->revision != *body.revision || !same_directory(first->dir, second->dir)) {
      return std::unexpected(DownloadError::SourceChanged);
    }
    // The target stores the directory's identity next to its path, so the request is bound to the
    // directory reached now and not merely to a name that could later lead elsewhere.
    auto identity = directory_identity(*reached);
    if (!identity) return std::unexpected(DownloadError::SourceUnavailable);
    Components full = active->full_path();
    full.insert(full.end(), path.begin(), path.end());
    return RequestTarget{SubfolderTarget{std::move(full), *identity}};
  }
  if (body.location && !body.path && !body.revision) {
    // Location::Other has no folder to compare with and therefore always goes on to become a
    // target.
    if (const auto folder = place_folder(*body.location, sources.builtin())) {
      auto active = sources.active(record);
      // A place that is active but no longer opens may be requested again.
      if (active && active->full_path() == *folder && sources.open_active(*active)) {
        return std::unexpected(DownloadError::AlreadyActive);
      }
    }
    return RequestTarget{*body.location};
  }
  return std::unexpected(DownloadError::InvalidPath);
}

// Reads, checks and writes the record under one exclusive lock. With a shared lock, two requests
// could both find nothing pending, and the later write would erase the earlier one.
Result<std::monostate> access_work(const DownloadSources& sources, const AccessRequestBody& body) {
  auto lock = take_lock(sources, LockKind::Exclusive);
  if (!lock) return std::unexpected(lock.error());
  auto record = sources.store().read();
  if (!record) return std::unexpected(DownloadError::IoError);
  // Tested before the body is judged, so a waiting request is reported even if the new one is
  // invalid. Denied and expired requests do not block and are overwritten below.
  if (pending_now(*record)) return std::unexpected(DownloadError::RequestPending);
  auto target = requested_target(sources, *record, body);
  if (!target) return std::unexpected(target.error());
  const auto now = now_time();
  if (!now) return std::unexpected(DownloadError::IoError);
  // Only the replacement changes; the rest of the record is written back as it was read, so the
  // active folder stays in force while the request waits.
  record->replacement = AccessRequest{base::new_uuid_v7(), std::move(*target), RequestState::Pending, *now};
  if (!sources.store().write(*record)) return std::unexpected(DownloadError::IoError);
  return std::monostate{};
}

// --- gates ---------------------------------------------------------------------

struct Caller {
  std::string token;
  bool admin = false;
};

// The session check, then the Viewer Admin test.
std::expected<Caller, http::Response> caller_of(const http::Headers& headers, AppState& state) {
  auto token = authenticated_session(headers, state);
  if (!token) return std::unexpected(std::move(token.error()));
  const bool admin = is_viewer_admin(state, *token);
  return Caller{std::move(*token), admin};
}

// The gate of the Admin's routes, then the sources they work on.
std::expected<std::shared_ptr<const DownloadSources>, http::Response> admin_sources(
    const http::Headers& headers, AppState& state) {
  // The order decides what a caller learns: a failed session gets its own response, a Viewer who
  // is not Admin gets Forbidden, and only the Admin is told that the sources are missing.
  auto caller = caller_of(headers, state);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (!caller->admin) return std::unexpected(download_error_response(DownloadError::Forbidden));
  if (!state.download_sources) return std::unexpected(download_error_response(DownloadError::IoError));
  return state.download_sources;
}

}  // namespace

// --- records -----------------------------------------------------------------

std::expected<FolderRequest, std::string> FolderRequest::from_json(const nlohmann::json& j) {
  auto object = base::record_object(j, "FolderRequest", {"location", "path", "revision"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "FolderRequest");
  f.deny_unknown({"location", "path", "revision"});
  auto location = f.optional<std::string>("location");
  auto path = f.required<std::vector<std::string>>("path");
  auto revision_text = f.optional<std::string>("revision");
  // Must precede the use of *path: the field readers record their failures in f instead of
  // returning at once.
  if (!f.ok()) return std::unexpected(f.error());
  auto checked = checked_path(std::move(*path));
  if (!checked) return std::unexpected(checked.error());
  auto revision = checked_revision(revision_text);
  if (!revision) return std::unexpected(revision.error());
  // Only the presence of a location is kept, since its text plays no part: places_work and
  // subfolders_work both refuse a body that has one.
  return FolderRequest{location.has_value(), std::move(*checked), *revision};
}

// Checks each field by itself; all three are optional here. Which combinations make sense is
// decided later in requested_target, so an empty object parses well and is answered with
// InvalidPath.
std::expected<AccessRequestBody, std::string> AccessRequestBody::from_json(const nlohmann::json& j) {
  auto object = base::record_object(j, "AccessRequestBody", {"location", "path", "revision"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "AccessRequestBody");
  f.deny_unknown({"location", "path", "revision"});
  auto location_text = f.optional<std::string>("location");
  auto path = f.optional<std::vector<std::string>>("path");
  auto revision_text = f.optional<std::string>("revision");
  if (!f.ok()) return std::unexpected(f.error());
  AccessRequestBody out;
  if (location_text) {
    out.location = download_permissions::parse_location(*location_text);
    // An unknown location is refused here, because an empty out.location would otherwise look the
    // same as a field that was not sent.
    if (!out.location) {
      return std::unexpected("location: unknown variant `" + *location_text +
                             "`, expected one of `vire_lant`, `downloads`, `documents`, `desktop`, `other`");
    }
  }
  if (path) {
    // A path that was sent stays distinct from an absent one even when it has no components, and
    // requested_target relies on that difference.
    auto checked = checked_path(std::move(*path));
    if (!checked) return std::unexpected(checked.error());
    out.path = std::move(*checked);
  }
  auto revision = checked_revision(revision_text);
  if (!revision) return std::unexpected(revision.error());
  out.revision = *revision;
  return out;
}

// --- names -----------------------------------------------------------------------

bool validate_name(std::string_view name) {
  return files::SafeRelativePath::create(name).has_value() && allowed_name(name);
}

std::expected<std::vector<ListedEntry>, FsError> list_names(const Directory& dir, ListKind kind) {
  // Reading the directory and its entries can block, so this must run on the pool and never on a
  // thread that serves connections.
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto names = dir.names();
  if (!names) return std::unexpected(names.error());
  const files::UnicodeLowerCaser caser;
  struct Kept {
    std::string key;
    ListedEntry entry;
  };
  std::vector<Kept> kept;
  for (auto& name : *names) {
    if (!validate_name(name)) continue;
    // Folders skip the link count, because on common file systems a directory has more than one
    // link through its own "." entry and its subfolders.
    if (kind == ListKind::Files) {
      // A file with a second link may be reached from elsewhere: never shown.
      struct stat st {};
      // Without AT_SYMLINK_NOFOLLOW the count would be that of a link's target. An entry that
      // vanished after names() was read fails here and is left out.
      if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink > 1) continue;
    }
    auto entry = files::directory_entry(dir, name);
    if (!entry || !entry->selectable) continue;
    const auto wanted = kind == ListKind::Files ? files::EntryKind::File : files::EntryKind::Directory;
    if (entry->kind != wanted) continue;
    // The lower-cased key is computed once per name and kept, so the sort does not have to convert
    // names at each comparison.
    kept.push_back(Kept{caser.lower(name), ListedEntry{name, entry->size, entry->modified}});
  }
  // Stable, so names that differ only in case keep the folder's order: "b", "A", "a" becomes "A",
  // "a", "b".
  std::ranges::stable_sort(kept, {}, &Kept::key);
  std::vector<ListedEntry> out;
  out.reserve(kept.size());
  for (auto& item : kept) out.push_back(std::move(item.entry));
  return out;
}

std::string modified_text(const std::optional<files::safe_fs::platform::Timestamp>& modified,
                          std::chrono::system_clock::time_point now) {
  if (!modified) return "unknown";
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now_ns);
  const std::int64_t now_nanos = (now_ns - now_secs).count();
  const std::int64_t secs = now_secs.count();
  // A time in the future has no sensible age. This return also guarantees that the subtraction and
  // the decrement below cannot go under zero.
  if (modified->secs > secs || (modified->secs == secs && modified->nanos > now_nanos)) return "unknown";
  // Whole seconds elapsed; unsigned, so that no time stamp can overflow it.
  std::uint64_t elapsed = static_cast<std::uint64_t>(secs) - static_cast<std::uint64_t>(modified->secs);
  // Takes back a second that has not fully passed. From 100 s and 900 ns to 160 s and 100 ns the
  // difference is 60, but only 59 whole seconds have elapsed, so the text is "just now" and not
  // "1m ago".
  if (modified->nanos > now_nanos) --elapsed;
  if (elapsed < 60) return "just now";
  // The divisions round down: 119 s gives "1m ago", 7199 s gives "1h ago" and 172799 s gives "1d
  // ago".
  if (elapsed < 3600) return std::to_string(elapsed / 60) + "m ago";
  if (elapsed < 86400) return std::to_string(elapsed / 3600) + "h ago";
  return std::to_string(elapsed / 86400) + "d ago";
}

std::string_view download_folder_content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".sh" goes to the general lookup while
  // "run.SH" matches below. Only the part after the last dot counts.
  if (dot != std::string_view::npos && dot != 0) {
    const auto extension = name.substr(dot + 1);
    if (files::ascii_iequals(extension, "sh")) return "application/x-sh";
    if (files::ascii_iequals(extension, "dll")) return "application/x-msdownload";
  }
  return files::files_content_type(name);
}

// --- handlers --------------------------------------------------------------------

// A listing's whole answer is made on the pool, once the heavy-work gate
// lets it in.
Awaitable heavy_answer(AppState& state, const files::RequestLink& link,
                       std::move_only_function<Result<json>()> work) {
  // Wrapping the work in answer_of makes the pool build the JSON response too, so a long listing
  // does not hold up the serving thread. The lambda is mutable because calling the stored function
  // needs non-const access.
  auto answer = [work = std::move(work)]() mutable { return answer_of(work()); };
  auto done = co_await files::run_heavy_files_work(state, link, std::move(answer));
  // Two layers of failure: the outer one means the client has gone, the inner one that the task
  // itself failed, which is logged and answered as IoError.
  if (!done) co_return files::client_gone_response();
  if (!*done) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Error, "Download folder task failed", {},
                         {{"error", done->error()}});
    co_return download_error_response(DownloadError::IoError);
  }
  co_return std::move(**done);
}

Awaitable list(std::shared_ptr<AppState> state, const http::Headers& headers,
               const files::RequestLink& link) {
  auto caller = caller_of(headers, *state);
  if (!caller) co_return std::move(caller.error());
  std::shared_ptr<const DownloadSources> sources = state->download_sources;
  if (!sources) co_return download_error_response(DownloadError::IoError);
  // The work takes a shared pointer and a plain flag, so it keeps the sources alive and needs
  // nothing from AppState while on the pool.
  auto work = [sources, admin = caller->admin] { return list_work(*sources, admin); };
  co_return co_await heavy_answer(*state, link, std::move(work));
}

Awaitable download(std::shared_ptr<AppState> state, const http::Headers& headers, std::string filename) {
  auto caller = caller_of(headers, *state);
  if (!caller) co_return std::move(caller.error());
  // Without the listing's revision the request never reaches the disk.
  const auto revision = source_header(headers);
  // A missing or malformed header gets the same answer as an outdated revision.
  if (!revision) co_return download_error_response(DownloadError::SourceChanged);
  std::shared_ptr<const DownloadSources> sources = state->download_sources;
  if (!sources) co_return download_error_response(DownloadError::IoError);
  // The name is copied, not moved, because the response headers below still need it.
  auto work = [sources, filename, expected = *revision] {
    return open_download(*sources, filename, expected);
  };
  // Uses blocking instead of heavy_answer because the result is an open file, not a finished
  // response; the body is attached afterwards.
  auto opened = co_await blocking(std::move(work));
  if (!opened) co_return download_error_response(opened.error());
  http::Response response;
  response.status = 200;
  response.headers = files::attachment_headers(download_folder_content_type(filename),
                                               files::files_content_disposition(filename), opened->size);
  response.headers.add("cache-control", "no-store");
  // The body takes over the descriptor and shares the sources, so both outlast this handler while
  // the file is being sent. The size is the one announced in the headers.
  response.body = revalidating_body(std::move(opened->file), opened->size, sources, *revision);
  co_return response;
}

Awaitable browse(std::shared_ptr<AppState> state, const http::Headers& headers, FolderRequest body,
                 const files::RequestLink& link) {
  auto admin = admin_sources(headers, *state);
  if (!admin) co_return std::move(admin.error());
  const auto header = headers.get("x-virelant-folder-locations");
  // Only the exact value "1" selects the list of places; a missing header or any other value
  // browses subfolders.
  const bool places = header && *header == "1";
  auto work = [sources = *admin, request = std::move(body), places] {
    return browse_work(*sources, request, places);
  };
  co_return co_await heavy_answer(*state, link, std::move(work));
}

Awaitable request_access(std::shared_ptr<AppState> state, const http::Headers& headers,
                         AccessRequestBody body) {
  auto admin = admin_sources(headers, *state);
  if (!admin) co_return std::move(admin.error());
  auto work = [sources = *admin, request = std::move(body)] { return access_work(*sources, request); };
  auto result = co_await blocking(std::move(work));
  if (!result) co_return download_error_response(result.error());
  co_return http::Response::empty(204);
}

// The body is parsed by the route but ignored here. Even the Admin is refused, with
// AccessRequired, which points to the access request instead; other Viewers get Forbidden.
Awaitable save(std::shared_ptr<AppState> state, const http::Headers& headers, FolderRequest) {
  // The folder is the owner's choice; nothing is read or written here.
  auto caller = caller_of(headers, *state);
  if (!caller) co_return std::move(caller.error());
  co_return download_error_response(caller->admin ? DownloadError::AccessRequired : DownloadError::Forbidden);
}

void mount_download_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  // Comes before the routes because list and browse pass through the heavy-work gate, which must
  // exist before the first request arrives.
  files::ensure_heavy_work_gate(*state);
  router.get("/api/downloads/list", [state](http::Request& req) -> Awaitable {
    const auto link = files::RequestLink::of(req);
    co_return co_await list(state, req.headers(), link);
  });
  router.get("/api/download/*filename", [state](http::Request& req) -> Awaitable {
    // A missing parameter becomes an empty name and is left to validate_name in open_download,
    // like any other unsuitable name.
    std::string filename(req.path_param("filename").value_or(""));
    co_return co_await download(state, req.headers(), std::move(filename));
  });
  router.post(
      "/api/downloads/folders",
      [state](http::Request& req) -> Awaitable {
        auto body = co_await http::json_body<FolderRequest>(req);
        if (!body) co_return std::move(body.error());
        const auto link = files::RequestLink::of(req);
        co_return co_await browse(state, req.headers(), std::move(*body), link);
      },
      http::RouteOptions{.body_limit = kFolderBodyLimit});
  router.post(
      "/api/downloads/access",
      [state](http::Request& req) -> Awaitable {
        auto body = co_await http::json_body<AccessRequestBody>(req);
        if (!body) co_return std::move(body.error());
        co_return co_await request_access(state, req.headers(), std::move(*body));
      },
      http::RouteOptions{.body_limit = kAccessBodyLimit});
  router.post(
      "/api/downloads/source",
      [state](http::Request& req) -> Awaitable {
        auto body = co_await http::json_body<FolderRequest>(req);
        if (!body) co_return std::move(body.error());
        co_return co_await save(state, req.headers(), std::move(*body));
      },
      http::RouteOptions{.body_limit = kFolderBodyLimit});
}

}  // namespace virelant::downloads
