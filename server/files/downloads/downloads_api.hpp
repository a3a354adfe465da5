#pragma once
// The download folder's routes: the listing and file download that every
// authenticated Viewer may use, and the folder browser, access request and
// direct choice that only the Viewer Admin may use.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "server/files/downloads/download_sources.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"

namespace virelant {
struct AppState;
namespace http {
class Router;
}
}  // namespace virelant

namespace virelant::downloads {

// A pending replacement request counts as waiting this long after it was recorded.
inline constexpr std::chrono::seconds kRequestPendingWindow{900};
inline constexpr std::uint64_t kFolderBodyLimit = 4096;
inline constexpr std::uint64_t kAccessBodyLimit = 1024;

// Body of /api/downloads/folders and /api/downloads/source.
struct FolderRequest {
  bool has_location = false;
  Components path;
  std::optional<base::Uuid> revision;
  static std::expected<FolderRequest, std::string> from_json(const nlohmann::json& j);
};

// Body of /api/downloads/access.
struct AccessRequestBody {
  std::optional<download_permissions::Location> location;
  std::optional<Components> path;
  std::optional<base::Uuid> revision;
  static std::expected<AccessRequestBody, std::string> from_json(const nlohmann::json& j);
};

enum class ListKind : std::uint8_t { Files, Folders };

struct ListedEntry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<files::safe_fs::platform::Timestamp> modified;
};

// One acceptable name of the download folder: a single valid component that
// passes allowed_name.
bool validate_name(std::string_view name);
// The entries of one kind that are shown: valid names, no links, files with
// a single link; sorted by the lower-cased name, ties in the folder's order.
std::expected<std::vector<ListedEntry>, FsError> list_names(const Directory& dir, ListKind kind);
// "unknown", "just now", "<n>m ago", "<n>h ago" or "<n>d ago".
std::string modified_text(const std::optional<files::safe_fs::platform::Timestamp>& modified,
                          std::chrono::system_clock::time_point now);
// files_content_type, except that shell scripts and DLLs get their own types.
std::string_view download_folder_content_type(std::string_view name);

// The route handlers, once the body (if any) has been read.
boost::asio::awaitable<http::Response> list(std::shared_ptr<AppState> state, const http::Headers& headers);
boost::asio::awaitable<http::Response> download(std::shared_ptr<AppState> state, const http::Headers& headers,
                                                std::string filename);
boost::asio::awaitable<http::Response> browse(std::shared_ptr<AppState> state, const http::Headers& headers,
                                              FolderRequest body);
boost::asio::awaitable<http::Response> request_access(std::shared_ptr<AppState> state,
                                                      const http::Headers& headers, AccessRequestBody body);
boost::asio::awaitable<http::Response> save(std::shared_ptr<AppState> state, const http::Headers& headers,
                                            FolderRequest body);

// Registers the five routes.
void mount_download_routes(http::Router& router, const std::shared_ptr<AppState>& state);

}  // namespace virelant::downloads
