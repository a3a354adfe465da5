/*
 * Turns JSON requests about files into calls on a FileService and its results into JSON answers. A
 * body first becomes a typed record through from_json. The handler then calls files_session on the
 * event loop, and only a caller that passes gets work queued. The work is a lambda that owns its
 * record and its service, checks the location, does the file operation and builds the response on
 * the pool. Listing and the bulk changes go through answer_heavy, the other single-item routes
 * through answer_on_pool. mount_files_routes must run first, because it prepares the service and
 * the heavy-work gate in the shared state.
 */
#include "server/files/files_api.hpp"

#include <exception>
#include <utility>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/files/archive_download.hpp"
#include "server/files/file_download.hpp"
#include "server/files/files_upload.hpp"
#include "server/files/listing_json.hpp"
#include "server/files/route_support.hpp"
#include "server/http/extract.hpp"
#include "server/http/json_record.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::files {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;
using json = nlohmann::json;

// --- request records ---------------------------------------------------

std::optional<std::vector<std::vector<std::string>>> read_paths(http::JsonFields& f, std::string_view key,
                                                                std::string& error) {
  // A missing or unreadable field is recorded in f and leaves error untouched, so callers must
  // test f.ok() before they use error. Wrong shapes found further down are the reverse case: f
  // stays ok and only error is set.
  auto value = f.required<json>(key);
  if (!value) return std::nullopt;
  // Returns nullopt so that each check can report and leave in one statement. For paths = [["a"],
  // [1]] the second component list fails at its number, and the text starts with "paths: invalid
  // type: " and ends with "expected a string".
  auto wrong = [&](const json& v, std::string_view expected) {
    error = std::string(key) + ": invalid type: " + http::describe_json_value(v) + ", expected " +
            std::string(expected);
    return std::nullopt;
  };
  if (!value->is_array()) return wrong(*value, "a sequence");
  std::vector<std::vector<std::string>> out;
  out.reserve(value->size());
  // Parsing is all or nothing: the first bad element drops everything collected so far. Empty
  // lists pass, both as the whole selection and as a single path, so any rule against them has to
  // come from the later location check.
  for (const auto& path : *value) {
    if (!path.is_array()) return wrong(path, "a sequence");
    std::vector<std::string> components;
    components.reserve(path.size());
    for (const auto& c : path) {
      if (!c.is_string()) return wrong(c, "a string");
      components.push_back(c.get<std::string>());
    }
    out.push_back(std::move(components));
  }
  return out;
}

// --- answers and log lines -----------------------------------------------

constexpr RouteTexts kList{"list", "Failed to list directory"};
constexpr RouteTexts kStat{"stat", "Failed to inspect entry"};
constexpr RouteTexts kMkdir{"mkdir", "Failed to create folder"};
constexpr RouteTexts kRename{"rename", "Failed to rename item"};
constexpr RouteTexts kDelete{"delete", "Failed to delete item"};
constexpr RouteTexts kMove{"move", "Failed to move item"};
constexpr RouteTexts kCopy{"copy", "Failed to copy item"};
constexpr RouteTexts kBulkDelete{"bulk delete", "Failed to delete selected items"};
constexpr RouteTexts kBulkMove{"bulk move", "Failed to move selected items"};
constexpr RouteTexts kBulkCopy{"bulk copy", "Failed to copy selected items"};
constexpr RouteTexts kRootsRoute{"roots", "Failed to list roots"};

http::Response status_ok() { return json_answer({{"status", "ok"}}); }

// Logs one change and returns the plain ok answer. The line carries the number of path components
// instead of the path itself, so path_len must be the count from the request.
http::Response mutation_done(logging::Cause cause, std::string_view root, std::size_t path_len,
                             const FileMutationEvent& event) {
  std::string line = "Files " + std::string(event.action()) + ": root=" + logged(root) +
                     " path_len=" + std::to_string(path_len);
  // Only a Created event that has a new name adds it to the line; for other kinds the name is left
  // out even when the event holds one.
  if (event.kind == FileMutationEvent::Kind::Created && event.new_name)
    line += " name='" + logged(*event.new_name) + "'";
  logging::client_line(cause, logging::Level::Info, event.action().words(), line);
  return status_ok();
}

// The answer of one of the five single-item changes.
http::Response mutation_answer(logging::Cause cause, const RouteTexts& texts, std::string_view root,
                               std::size_t path_len, const FileResult<FileMutationEvent>& done) {
  // The error branch must come first, since mutation_done reads the event through *done.
  if (!done) return refused(cause, texts, root, done.error());
  return mutation_done(cause, root, path_len, *done);
}

// The answer of work that makes its whole answer on the pool, the check of
// its location included (a path grows with the body).
Awaitable answer_on_pool(logging::Cause cause, const RouteTexts& texts,
                         std::move_only_function<http::Response()> work) {
  // The result has two layers. An error here means that the task itself failed to deliver a
  // response; a refused file operation is already a finished http::Response inside a successful
  // result.
  auto done = co_await run_files_work(std::move(work));
  if (!done) co_return task_failed(cause, texts, done.error());
  co_return std::move(*done);
}

// The answer of heavy work that makes its whole answer on the pool.
Awaitable answer_heavy(logging::Cause cause, AppState& state, const RequestLink& link,
                       const RouteTexts& texts, std::move_only_function<http::Response()> work) {
  // Heavy work adds one more layer than answer_on_pool: an empty outer value means there is no
  // result because the client has gone. Only after that test may the inner result be opened, which
  // then tells a failed task from a finished response.
  auto done = co_await run_heavy_files_work(state, link, std::move(work));
  if (!done) co_return client_gone_response();
  if (!*done) co_return task_failed(cause, texts, done->error());
  co_return std::move(**done);
}

// Maps the count from bulk_delete or bulk_transfer to an answer. On success the count equals the
// number of paths, so total is needed only to describe a partial failure.
http::Response bulk_answer(const std::expected<std::size_t, BulkMutationFailure>& done, std::size_t total) {
  if (!done) return files_bulk_partial_response(done.error(), total);
  return json_answer({{"completed", *done}, {"status", "ok"}});
}

}  // namespace

// --- records -------------------------------------------------------------

std::expected<FilesPathRequest, std::string> FilesPathRequest::from_json(const json& j) {
  // All from_json functions here follow the same pattern: check the object against its list of
  // field names, read every field, then test f.ok() once. A new field must be added both to that
  // list and to the reads.
  auto object = base::record_object(j, "FilesPathRequest", {"root", "path"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "FilesPathRequest");
  auto root = f.required<std::string>("root");
  auto path = f.optional<std::vector<std::string>>("path");
  // This test has to stand before *root, because a required field that could not be read leaves
  // root empty.
  if (!f.ok()) return std::unexpected(f.error());
  // A request without path gets an empty component list, the same form the roots handler uses to
  // open a root itself.
  return FilesPathRequest{std::move(*root), path.value_or(std::vector<std::string>{})};
}

// Also parses rename bodies, because FilesRenameRequest is an alias of this type. The record name
// given to the readers is therefore FilesMkdirRequest for both routes, and a change to these
// fields alters both.
std::expected<FilesMkdirRequest, std::string> FilesMkdirRequest::from_json(const json& j) {
  auto object = base::record_object(j, "FilesMkdirRequest", {"root", "path", "name"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "FilesMkdirRequest");
  auto root = f.required<std::string>("root");
  auto path = f.optional<std::vector<std::string>>("path");
  auto name = f.required<std::string>("name");
  if (!f.ok()) return std::unexpected(f.error());
  return FilesMkdirRequest{std::move(*root), path.value_or(std::vector<std::string>{}), std::move(*name)};
}

std::expected<FilesDeleteRequest, std::string> FilesDeleteRequest::from_json(const json& j) {
  auto object = base::record_object(j, "FilesDeleteRequest", {"root", "path"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "FilesDeleteRequest");
  auto root = f.required<std::string>("root");
  auto path = f.optional<std::vector<std::string>>("path");
  if (!f.ok()) return std::unexpected(f.error());
  return FilesDeleteRequest{std::move(*root), path.value_or(std::vector<std::string>{})};
}

// Both path and destination may be left out and then become empty lists, while root is required.
// Move and copy share this record; which of the two runs is decided by the route, not by the body.
std::expected<FilesMoveRequest, std::string> FilesMoveRequest::from_json(const json& j) {
  auto object = base::record_object(j, "FilesMoveRequest", {"root", "path", "destination"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "FilesMoveRequest");
  auto root = f.required<std::string>("root");
  auto path = f.optional<std::vector<std::string>>("path");
  auto destination = f.optional<std::vector<std::string>>("destination");
  if (!f.ok()) return std::unexpected(f.error());
  return FilesMoveRequest{std::move(*root), path.value_or(std::vector<std::string>{}),
                          destination.value_or(std::vector<std::string>{})};
}

std::expected<FilesBulkPathsRequest, std::string> FilesBulkPathsRequest::from_json(const json& j) {
  auto object = base::record_object(j, "FilesBulkPathsRequest", {"root", "paths"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "FilesBulkPathsRequest");
  auto root = f.required<std::string>("root");
  std::string error;
  auto paths = read_paths(f, "paths", error);
  // The order of the two tests matters: when paths is missing, error is still empty and the useful
  // message is in f. Once f is ok, an empty paths can only mean a wrong shape, which error
  // describes.
  if (!f.ok()) return std::unexpected(f.error());
  if (!paths) return std::unexpected(error);
  return FilesBulkPathsRequest{std::move(*root), std::move(*paths)};
}

std::expected<FilesBulkMoveRequest, std::string> FilesBulkMoveRequest::from_json(const json& j) {
  auto object = base::record_object(j, "FilesBulkMoveRequest", {"root", "paths", "destination"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "FilesBulkMoveRequest");
  auto root = f.required<std::string>("root");
  std::string error;
  auto paths = read_paths(f, "paths", error);
  if (!f.ok()) return std::unexpected(f.error());
  if (!paths) return std::unexpected(error);
  // Destination is read only after root and paths have passed, so a body with several mistakes
  // reports those first. The second f.ok() test is needed because this read can add an error of
  // its own.
  auto destination = f.optional<std::vector<std::string>>("destination");
  if (!f.ok()) return std::unexpected(f.error());
  return FilesBulkMoveRequest{std::move(*root), std::move(*paths),
                              destination.value_or(std::vector<std::string>{})};
}

// --- wire ---------------------------------------------------------------

std::optional<std::int64_t> unix_millis(const Timestamp& time) {
  // Give seconds and nanoseconds the same sign, so that both parts round toward zero.
  std::int64_t secs = time.secs;
  std::int64_t nanos = time.nanos;
  // One nanosecond before the epoch is secs = -1, nanos = 999'999'999. The shift makes it 0 and
  // -1, which gives 0 ms; without it the sum would be -1000 + 999 = -1 ms, rounded away from zero.
  if (secs < 0 && nanos > 0) {
    secs += 1;
    nanos -= 1'000'000'000;
  }
  std::int64_t millis = 0;
  // Both steps are checked because signed overflow is undefined behaviour in C++, and seconds far
  // from the epoch do not fit once multiplied by 1000. The caller then gets no value instead of a
  // wrapped time.
  if (__builtin_mul_overflow(secs, std::int64_t{1000}, &millis)) return std::nullopt;
  if (__builtin_add_overflow(millis, nanos / 1'000'000, &millis)) return std::nullopt;
  return millis;
}

// Uses ordered_json so that the fields are written in the order they are set here; plain
// nlohmann::json would sort them by key.
nlohmann::ordered_json FilesEntryWire::from_entry(const FileEntry& entry) {
  nlohmann::ordered_json wire;
  wire["name"] = entry.name;
  wire["kind"] = entry_kind_name(entry.kind);
  wire["size"] = entry.size;
  // A missing modification time and one that unix_millis cannot represent end the same way:
  // modifiedAt is present with the value null. The key is never dropped, so readers can rely on
  // finding it.
  const auto millis = entry.modified ? unix_millis(*entry.modified) : std::nullopt;
  wire["modifiedAt"] = millis ? nlohmann::ordered_json(*millis) : nlohmann::ordered_json(nullptr);
  wire["selectable"] = entry.selectable;
  return wire;
}

// --- gate -----------------------------------------------------------------

std::expected<std::string, http::Response> files_session(const http::Headers& headers, AppState& state) {
  auto session = authenticated_session(headers, state);
  if (!session) return std::unexpected(std::move(session.error()));
  // The Files API always needs a session, also where the access mode does not.
  if (session->empty()) return std::unexpected(file_error_response(401, "UNAUTHORIZED", "Unauthorized"));
  // Access starts as denied and is granted in one place only. Without a roster, with a quarantined
  // one, without a controller or with another session as controller, the caller gets the 403
  // below.
  bool controller = false;
  if (state.roster) {
    // The lock object lives only inside this block, so the comparison sees one consistent roster
    // and the lock is gone before an answer is built. The result is a snapshot: the file work runs
    // later without the roster lock.
    auto roster = session::lock_roster(state);
    controller =
        !roster->quarantined && roster->controller_session_id && *roster->controller_session_id == *session;
  }
  if (!controller) {
    return std::unexpected(
        file_error_response(403, "FORBIDDEN", "Only the active Controller can access Files"));
  }
  return std::move(*session);
}

// --- bulk -----------------------------------------------------------------

http::Response files_bulk_partial_response(const BulkMutationFailure& failure, std::size_t total) {
  // With nothing completed there is no partial state to describe, so the client gets the same
  // answer as for a single item. If the third of five items fails, completed is 2 and total is 5,
  // and the 409 body says so instead of naming the error.
  if (failure.completed == 0) return file_domain_error_response(failure.error);
  const nlohmann::ordered_json body = {{"code", "PARTIAL_FAILURE"},
                                       {"completed", failure.completed},
                                       {"error", "The operation was only partially completed."},
                                       {"status", "partial"},
                                       {"total", total}};
  return json_response(409, body);
}

std::expected<std::size_t, BulkMutationFailure> bulk_delete(const FileService& service, FileRoot root,
                                                            const std::vector<SafeRelativePath>& paths) {
  // Every path is checked before the first one is deleted, so an item that can be seen to fail
  // stops the whole request with nothing changed. That is why the failure carries 0.
  for (const auto& path : paths) {
    if (auto ok = service.preflight_delete_entry(root, path); !ok) {
      return std::unexpected(BulkMutationFailure{std::move(ok.error()), 0});
    }
  }
  std::size_t done = 0;
  for (const auto& path : paths) {
    if (auto deleted = service.delete_entry(root, path); !deleted) {
      // An entry can still fail after the check pass, for instance when the disk changed in
      // between. Work stops at this item; earlier deletions are not undone, and done counts
      // exactly those.
      return std::unexpected(BulkMutationFailure{std::move(deleted.error()), done});
    }
    ++done;
  }
  return done;
}

std::expected<std::size_t, BulkMutationFailure> bulk_transfer(const FileService& service, FileRoot root,
                                                              const std::vector<SafeRelativePath>& paths,
                                                              const SafeRelativePath& destination,
                                                              bool is_move) {
  // The preflight gets the same is_move flag as the apply pass, so the check matches the operation
  // that follows. As in bulk_delete, a refusal here reports 0 because no item has been touched
  // yet.
  for (const auto& path : paths) {
    if (auto ok = service.preflight_transfer_entry(root, path, destination, is_move); !ok) {
      return std::unexpected(BulkMutationFailure{std::move(ok.error()), 0});
    }
  }
  // Items are applied in request order and the loop ends at the first failure. With three paths
  // and a failure on the second, done is 1: the first stays moved or copied and the third is not
  // tried.
  std::size_t done = 0;
  for (const auto& path : paths) {
    auto applied =
        is_move ? service.move_entry(root, path, destination) : service.copy_entry(root, path, destination);
    if (!applied) return std::unexpected(BulkMutationFailure{std::move(applied.error()), done});
    ++done;
  }
  return done;
}

// --- handlers -------------------------------------------------------------

Awaitable files_roots_handler(std::shared_ptr<AppState> state, const http::Headers& headers) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  // Opening directories can block, so the probe runs on the pool with its own service. Each root
  // is opened with an empty path and only success is kept; a root that cannot be opened is
  // reported as unavailable and does not fail the request.
  auto work = [service = service_of(*state)] {
    std::vector<bool> available;
    for (const auto root : FileRoot::all()) available.push_back(service.open_directory(root, {}).has_value());
    return available;
  };
  auto done = co_await run_files_work(std::move(work));
  if (!done) co_return task_failed(cause, kRootsRoute, done.error());
  nlohmann::ordered_json roots = nlohmann::ordered_json::array();
  // Position i links the flag to its root, so this loop and the one in the work must walk
  // FileRoot::all() in the same order.
  for (std::size_t i = 0; i < FileRoot::all().size(); ++i) {
    const FileRoot root = FileRoot::all()[i];
    // Indexing a vector<bool> gives a proxy object, not a bool; the explicit conversion hands the
    // JSON value a real boolean.
    roots.push_back({{"id", root.wire_id()}, {"label", root.label()}, {"available", bool((*done)[i])}});
  }
  co_return json_answer({{"roots", std::move(roots)}});
}

Awaitable files_list_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                             FilesPathRequest body, const RequestLink& link) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  // The whole answer is made on the pool: a folder of many entries costs
  // the event loop nothing.
  auto work = [cause, service = service_of(*state), body = std::move(body)]() -> http::Response {
    // The path is passed without std::move, unlike in the other handlers, because listing_answer
    // still needs body.path after the folder has been read.
    auto location = files_location(body.root, body.path);
    if (!location) return invalid_location(cause, kList, body.root, location.error());
    auto listing = service.read_folder(location->root, location->path);
    if (!listing) return refused(cause, kList, body.root, listing.error());
    return http::Response::json_text(200, listing_answer(body.root, body.path, *listing));
  };
  co_return co_await answer_heavy(cause, *state, link, kList, std::move(work));
}

Awaitable files_stat_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                             FilesPathRequest body) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  // The lambda is mutable because it moves body.path out of its own captured record. It can
  // therefore give a correct answer only once, which fits work that is run a single time.
  auto work = [cause, service = service_of(*state), body = std::move(body)]() mutable -> http::Response {
    auto location = files_location(body.root, std::move(body.path));
    if (!location) return invalid_location(cause, kStat, body.root, location.error());
    auto entry = service.entry_at(location->root, location->path);
    if (!entry) return refused(cause, kStat, body.root, entry.error());
    return json_answer({{"entry", FilesEntryWire::from_entry(*entry)}});
  };
  co_return co_await answer_on_pool(cause, kStat, std::move(work));
}

namespace {

// mkdir and rename: a change that names the new item.
using NamedChange = FileResult<FileMutationEvent> (FileService::*)(FileRoot, const SafeRelativePath&,
                                                                   std::string_view) const;

// Shared body of mkdir and rename, which differ only in their texts and in the FileService member
// called. It takes state by reference, so the caller must keep its shared_ptr alive until this
// coroutine ends; both wrappers do so by awaiting it.
Awaitable named_change_handler(const RouteTexts& texts, NamedChange change, AppState& state,
                               const http::Headers& headers, FilesMkdirRequest body) {
  auto gate = files_session(headers, state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  // Texts is captured by reference and read later on another thread. That works because the
  // callers pass namespace constants such as kMkdir, which live as long as the program; a local
  // RouteTexts would dangle if the coroutine went away first.
  auto work = [cause, &texts, change, service = service_of(state),
               body = std::move(body)]() mutable -> http::Response {
    // The length must be taken before the next line moves the path away; read afterwards, it would
    // no longer reliably give the requested depth for the log.
    const std::size_t path_len = body.path.size();
    auto location = files_location(body.root, std::move(body.path));
    if (!location) return invalid_location(cause, texts, body.root, location.error());
    return mutation_answer(cause, texts, body.root, path_len,
                           (service.*change)(location->root, location->path, body.name));
  };
  co_return co_await answer_on_pool(cause, texts, std::move(work));
}

}  // namespace

Awaitable files_mkdir_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                              FilesMkdirRequest body) {
  co_return co_await named_change_handler(kMkdir, &FileService::create_folder, *state, headers,
                                          std::move(body));
}

Awaitable files_rename_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                               FilesRenameRequest body) {
  co_return co_await named_change_handler(kRename, &FileService::rename_entry, *state, headers,
                                          std::move(body));
}

Awaitable files_delete_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                               FilesDeleteRequest body) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  auto work = [cause, service = service_of(*state), body = std::move(body)]() mutable -> http::Response {
    // Taken before the move below for the same reason as in named_change_handler. The root, by
    // contrast, is not moved, since both the refusal and the success line still use it.
    const std::size_t path_len = body.path.size();
    auto location = files_location(body.root, std::move(body.path));
    if (!location) return invalid_location(cause, kDelete, body.root, location.error());
    return mutation_answer(cause, kDelete, body.root, path_len,
                           service.delete_entry(location->root, location->path));
  };
  co_return co_await answer_on_pool(cause, kDelete, std::move(work));
}

// One handler serves move and copy. The is_move flag picks the service call and texts supplies the
// wording, so callers must pass a matching pair, such as kMove with true.
Awaitable files_transfer_handler(const RouteTexts& texts, bool is_move, std::shared_ptr<AppState> state,
                                 const http::Headers& headers, FilesMoveRequest body) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  auto work = [cause, &texts, service = service_of(*state), body = std::move(body),
               is_move]() mutable -> http::Response {
    const std::size_t path_len = body.path.size();
    // Source and destination are validated together under a single root, so a transfer here cannot
    // name two different roots.
    auto location = files_move_location(body.root, std::move(body.path), std::move(body.destination));
    if (!location) return invalid_location(cause, texts, body.root, location.error());
    return mutation_answer(cause, texts, body.root, path_len,
                           is_move
                               ? service.move_entry(location->root, location->path, location->destination)
                               : service.copy_entry(location->root, location->path, location->destination));
  };
  co_return co_await answer_on_pool(cause, texts, std::move(work));
}

Awaitable files_bulk_delete_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                                    FilesBulkPathsRequest body, const RequestLink& link) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  auto work = [service = service_of(*state), body = std::move(body)]() mutable -> http::Response {
    // The whole selection is validated before bulk_delete sees it, so one bad path refuses the
    // request before any file is examined for deletion.
    auto selection = files_bulk_locations(body.root, std::move(body.paths));
    if (!selection) return file_domain_error_response(selection.error());
    // The total is the size of the validated selection, the same list bulk_delete walks, so
    // completed can never exceed it. The list is passed by const reference and is therefore still
    // whole when its size is read.
    return bulk_answer(bulk_delete(service, selection->root, selection->paths), selection->paths.size());
  };
  co_return co_await answer_heavy(cause, *state, link, kBulkDelete, std::move(work));
}

Awaitable files_bulk_transfer_handler(const RouteTexts& texts, bool is_move, std::shared_ptr<AppState> state,
                                      const http::Headers& headers, FilesBulkMoveRequest body,
                                      const RequestLink& link) {
  auto gate = files_session(headers, *state);
  if (!gate) co_return std::move(gate.error());
  const logging::Cause cause = session_cause(*gate);
  auto work = [service = service_of(*state), body = std::move(body), is_move]() mutable -> http::Response {
    auto selection = files_bulk_locations(body.root, std::move(body.paths));
    if (!selection) return file_domain_error_response(selection.error());
    // The selection has already been accepted here, so when both parts are bad the client hears
    // about the selection first. Both must be valid before bulk_transfer starts.
    auto destination = SafeRelativePath::create(std::move(body.destination));
    if (!destination) return file_domain_error_response(FileDomainError::invalid_path(destination.error()));
    return bulk_answer(bulk_transfer(service, selection->root, selection->paths, *destination, is_move),
                       selection->paths.size());
  };
  co_return co_await answer_heavy(cause, *state, link, texts, std::move(work));
}

void mount_files_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  // A service that is already set is kept, so a caller can supply its own before mounting. This
  // must happen before requests arrive, because the handlers take their service from state.
  if (!state->file_service)
    state->file_service = std::make_shared<const FileService>(FileService::from_env());
  ensure_heavy_work_gate(*state);
  const http::RouteOptions limit{kFilesJsonBodyLimit};
  // The coroutine reads state from the closure and not from its own frame, so the stored handler
  // must stay alive while a call is running. This route takes no body, hence no with_body and no
  // limit.
  router.get("/api/files/roots", [state](http::Request& req) -> Awaitable {
    co_return co_await files_roots_handler(state, req.headers());
  });
  router.post("/api/files/list", with_body<FilesPathRequest>(state, files_list_handler), limit);
  router.post("/api/files/stat", with_body<FilesPathRequest>(state, files_stat_handler), limit);
  router.post("/api/files/mkdir", with_body<FilesMkdirRequest>(state, files_mkdir_handler), limit);
  router.post("/api/files/rename", with_body<FilesRenameRequest>(state, files_rename_handler), limit);
  router.post("/api/files/delete", with_body<FilesDeleteRequest>(state, files_delete_handler), limit);
  // Binds the texts and the flag, leaving the parameter list with_body calls for a single-item
  // route. The lambda is not a coroutine itself: it moves its arguments into
  // files_transfer_handler and returns that awaitable.
  auto move = [](std::shared_ptr<AppState> s, const http::Headers& h, FilesMoveRequest b) {
    return files_transfer_handler(kMove, true, std::move(s), h, std::move(b));
  };
  auto copy = [](std::shared_ptr<AppState> s, const http::Headers& h, FilesMoveRequest b) {
    return files_transfer_handler(kCopy, false, std::move(s), h, std::move(b));
  };
  router.post("/api/files/move", with_body<FilesMoveRequest>(state, move), limit);
  router.post("/api/files/copy", with_body<FilesMoveRequest>(state, copy), limit);
  router.post("/api/files/bulk/delete", with_body<FilesBulkPathsRequest>(state, files_bulk_delete_handler),
              limit);
  // The bulk variants also pass on the RequestLink, which answer_heavy needs to notice a client
  // that has gone.
  auto bulk_move = [](std::shared_ptr<AppState> s, const http::Headers& h, FilesBulkMoveRequest b,
                      const RequestLink& l) {
    return files_bulk_transfer_handler(kBulkMove, true, std::move(s), h, std::move(b), l);
  };
  auto bulk_copy = [](std::shared_ptr<AppState> s, const http::Headers& h, FilesBulkMoveRequest b,
                      const RequestLink& l) {
    return files_bulk_transfer_handler(kBulkCopy, false, std::move(s), h, std::move(b), l);
  };
  router.post("/api/files/bulk/move", with_body<FilesBulkMoveRequest>(state, bulk_move), limit);
  router.post("/api/files/bulk/copy", with_body<FilesBulkMoveRequest>(state, bulk_copy), limit);
  // Upload gets the whole request instead of a parsed record and is mounted with the upload option
  // in place of the JSON body limit, since file content would not fit the 1 MiB meant for
  // selections.
  router.post(
      "/api/files/upload",
      [state](http::Request& req) -> Awaitable { co_return co_await files_upload_handler(state, req); },
      http::RouteOptions{.upload = true});
  router.post("/api/files/download", with_body<FilesPathRequest>(state, files_download_handler), limit);
  router.post("/api/files/download-folder", with_body<FilesPathRequest>(state, files_download_folder_handler),
              limit);
  router.post("/api/files/bulk/download",
              with_body<FilesBulkPathsRequest>(state, files_bulk_download_handler), limit);
}

}  // namespace virelant::files
