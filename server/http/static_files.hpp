#pragma once
// The static-file service: serves the files of one folder for GET and HEAD.
// A path naming a file answers it with a content type from its extension; a
// folder answers its "index.html", after a redirect to the same path with a
// trailing "/" when it had none; anything else is 404 with an empty body.
// Paths are percent-decoded before they are checked; a ".." segment, an
// encoded "/", a NUL byte or text that is not UTF-8 is refused (404), and
// the file is opened so that neither the path nor a symbolic link inside the
// folder can resolve to anything outside it. Other methods get 405.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/file_read.hpp"
#include "server/http/router.hpp"

namespace virelant::http {

struct StaticPath {
  std::string relative;  // "assets/app.js"; "" for the folder itself
  bool trailing_slash = false;
};

// Maps a raw request path onto the folder; none when it must be refused.
// Empty and "." segments are dropped.
std::optional<StaticPath> resolve_static_path(std::string_view raw_path);

// Content type for a file name by its extension; "application/octet-stream"
// when unknown.
std::string_view content_type_for(std::string_view file_name);

// The answer for `path` under `root`, looked up and read with `wait`
// (ReadWait::May: on the blocking pool only); none where CachedOnly met a
// call that would wait on the device. Both ways give one answer; the
// service asks the caches first, then the pool.
std::optional<Response> static_file_answer(const std::filesystem::path& root, std::string_view path,
                                           std::optional<std::string_view> query, ReadWait wait);

// The service over `root`. Files are opened at each request.
Handler static_files(std::filesystem::path root);

}  // namespace virelant::http
