#pragma once
// The quick upload: files from a Viewer dropped into one fixed folder on the
// Target, never replacing a file. Each part is written to a hidden staging
// file beside its destination and published under the first free name.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/files/safe_fs.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::files::quick_upload {

inline constexpr std::string_view kStagingPrefix = ".virelant-upload-";
inline constexpr std::size_t kStagingSuffixLength = 6;
inline constexpr std::uint32_t kMaxNameVariant = 1023;

// VIRELANT_UPLOAD_DIR when set and not empty, else
// $HOME/Downloads/Virelant/downloads (or ./Downloads/Virelant/downloads).
std::filesystem::path upload_dir_setting();

// upload_dir_setting(), created when missing, canonical when it resolves.
std::filesystem::path safe_upload_dir();

// A staging file's name: the prefix and six letters or digits.
bool is_staging_name(std::string_view name);

// The name itself, or the reason it is refused.
std::expected<std::string, std::string> sanitize_basename(std::string_view name);

// The name for the n-th try: the name itself, then "{stem}-{n}.{ext}" or
// "{stem}-{n}" for a name without a dot.
std::string name_variant(std::string_view name, std::uint32_t n);

// One part's staging file ".virelant-upload-XXXXXX" (mode 0600) in the
// quick-upload folder; deleted when released unpublished.
class StagedUpload {
 public:
  // A relative folder is taken relative to the current folder.
  static safe_fs::platform::FsResult<StagedUpload> create(const std::filesystem::path& folder);
  StagedUpload(StagedUpload&& other) noexcept;
  StagedUpload& operator=(StagedUpload&&) = delete;
  ~StagedUpload();

  int fd() const { return fd_.get(); }
  // Publishes under the name or its first free variant; the final name. A
  // refused name is invalid input "Invalid upload filename"; every name
  // taken is EEXIST "No available upload filename". The staging file is
  // gone afterwards, published or not.
  safe_fs::platform::FsResult<std::string> publish(std::string_view name);

 private:
  StagedUpload(safe_fs::platform::Directory folder, std::string name, safe_fs::platform::UniqueFd fd)
      : folder_(std::move(folder)), name_(std::move(name)), fd_(std::move(fd)) {}
  void discard();

  safe_fs::platform::Directory folder_;
  std::string name_;
  safe_fs::platform::UniqueFd fd_;
  bool done_ = false;
};

// POST /upload into `folder`, or into safe_upload_dir() worked out once the
// caller is authorized.
boost::asio::awaitable<http::Response> upload_handler_with_directory(
    std::shared_ptr<AppState> state, http::Request& request, std::optional<std::filesystem::path> folder);

// GET /api/upload/authority and POST /upload.
void mount_quick_upload_routes(http::Router& router, const std::shared_ptr<AppState>& state);

}  // namespace virelant::files::quick_upload
