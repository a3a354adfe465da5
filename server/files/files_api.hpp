#pragma once
// The Files API routes: the gate that only lets the active Controller in,
// roots and listing, single-item stat/mkdir/rename/delete/move/copy and the
// three bulk operations. Each route reads its JSON body (1 MiB at most),
// passes the gate, validates root and path, runs one piece of work on the
// blocking pool with its own FileService copy, and answers JSON.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/files/file_service.hpp"
#include "server/files/route_support.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::files {

// Every Files route reads its JSON body within this limit: a selection needs
// no more, and a larger body would cost far more memory to parse.
inline constexpr std::uint64_t kFilesJsonBodyLimit = 1024 * 1024;

struct FilesPathRequest {
  std::string root;
  std::vector<std::string> path;
  static std::expected<FilesPathRequest, std::string> from_json(const nlohmann::json& j);
};

struct FilesMkdirRequest {
  std::string root;
  std::vector<std::string> path;
  std::string name;
  static std::expected<FilesMkdirRequest, std::string> from_json(const nlohmann::json& j);
};

using FilesRenameRequest = FilesMkdirRequest;

struct FilesDeleteRequest {
  std::string root;
  std::vector<std::string> path;
  static std::expected<FilesDeleteRequest, std::string> from_json(const nlohmann::json& j);
};

struct FilesMoveRequest {
  std::string root;
  std::vector<std::string> path;
  std::vector<std::string> destination;
  static std::expected<FilesMoveRequest, std::string> from_json(const nlohmann::json& j);
};

struct FilesBulkPathsRequest {
  std::string root;
  std::vector<std::vector<std::string>> paths;
  static std::expected<FilesBulkPathsRequest, std::string> from_json(const nlohmann::json& j);
};

struct FilesBulkMoveRequest {
  std::string root;
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> destination;
  static std::expected<FilesBulkMoveRequest, std::string> from_json(const nlohmann::json& j);
};

// One entry on the wire: name, kind, size, modifiedAt, selectable.
struct FilesEntryWire {
  static nlohmann::ordered_json from_entry(const FileEntry& entry);
};

// Milliseconds since the Unix epoch, truncated toward zero; none when out of range.
std::optional<std::int64_t> unix_millis(const Timestamp& time);

// The gate: the caller's session token when it is the active Controller's,
// else the answer to send (401 "Unauthorized", 403 "Only the active
// Controller can access Files").
std::expected<std::string, http::Response> files_session(const http::Headers& headers, AppState& state);

// A bulk failure: how many items were done before it, and its error.
struct BulkMutationFailure {
  FileDomainError error;
  std::size_t completed = 0;
};

// completed 0: the error's own answer; otherwise 409 with the partial body.
http::Response files_bulk_partial_response(const BulkMutationFailure& failure, std::size_t total);

// The work of the bulk routes (check pass, then apply pass); the number done.
std::expected<std::size_t, BulkMutationFailure> bulk_delete(const FileService& service, FileRoot root,
                                                            const std::vector<SafeRelativePath>& paths);
std::expected<std::size_t, BulkMutationFailure> bulk_transfer(const FileService& service, FileRoot root,
                                                              const std::vector<SafeRelativePath>& paths,
                                                              const SafeRelativePath& destination,
                                                              bool is_move);

// The route handlers, once the body has been read.
boost::asio::awaitable<http::Response> files_roots_handler(std::shared_ptr<AppState> state,
                                                           const http::Headers& headers);
boost::asio::awaitable<http::Response> files_list_handler(std::shared_ptr<AppState> state,
                                                          const http::Headers& headers, FilesPathRequest body,
                                                          const RequestLink& link);
boost::asio::awaitable<http::Response> files_stat_handler(std::shared_ptr<AppState> state,
                                                          const http::Headers& headers,
                                                          FilesPathRequest body);
boost::asio::awaitable<http::Response> files_mkdir_handler(std::shared_ptr<AppState> state,
                                                           const http::Headers& headers,
                                                           FilesMkdirRequest body);
boost::asio::awaitable<http::Response> files_rename_handler(std::shared_ptr<AppState> state,
                                                            const http::Headers& headers,
                                                            FilesRenameRequest body);
boost::asio::awaitable<http::Response> files_delete_handler(std::shared_ptr<AppState> state,
                                                            const http::Headers& headers,
                                                            FilesDeleteRequest body);
boost::asio::awaitable<http::Response> files_bulk_delete_handler(std::shared_ptr<AppState> state,
                                                                 const http::Headers& headers,
                                                                 FilesBulkPathsRequest body,
                                                                 const RequestLink& link);

// Mounts every Files route, and gives `state` its FileService (from HOME)
// when it has none.
void mount_files_routes(http::Router& router, const std::shared_ptr<AppState>& state);

}  // namespace virelant::files
