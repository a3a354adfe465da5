#include "server/http/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/http/file_read.hpp"
#include "server/http/url.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/env.hpp"
#include "shared/base/serving_thread.hpp"

namespace virelant::http {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"zip", "application/zip"},
    {"csv", "text/csv; charset=utf-8"},
}};

bool contains_encoded_slash(std::string_view raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] == '%' && raw[i + 1] == '2' && (raw[i + 2] == 'f' || raw[i + 2] == 'F')) return true;
  }
  return false;
}

// openat2 with RESOLVE_BENEATH keeps ".." and absolute symbolic links inside
// the folder. Kernels or sandboxes without it fall back to refusing every
// symbolic link on the way.
std::atomic<bool> g_openat2_unavailable{false};

int open_beneath_fallback(int dirfd, const std::string& relative, int flags) {
  int current = ::dup(dirfd);
  if (current < 0) return -1;
  std::string_view rest = relative;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string piece(rest.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    const int next =
        ::openat(current, piece.c_str(), (last ? flags : (O_PATH | O_DIRECTORY)) | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    current = next;
    rest.remove_prefix(slash + 1);
  }
}

int openat2_with(int dirfd, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// With CachedOnly, the open fails unless every step of the lookup is in the
// kernel's caches (RESOLVE_CACHED: EAGAIN where it would read the device).
int open_beneath(int dirfd, const std::string& relative, int flags, ReadWait wait) {
  const std::uint64_t cached = wait == ReadWait::CachedOnly ? RESOLVE_CACHED : 0;
  if (!g_openat2_unavailable.load(std::memory_order_relaxed)) {
    const int fd =
        openat2_with(dirfd, relative.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | cached);
    if (fd >= 0 || cached != 0) return fd;
    if (errno != ENOSYS && errno != EPERM) return -1;
    g_openat2_unavailable.store(true, std::memory_order_relaxed);
  }
  if (cached != 0) {
    errno = EAGAIN;
    return -1;
  }
  return open_beneath_fallback(dirfd, relative, flags);
}

Response file_not_found() { return Response::empty(404); }

// The answer, or none where CachedOnly met a step that would wait.
using Served = std::optional<Response>;

// A call failed with `error`. On the pool that is a 404; from the caches
// only an absence they already know (a missing name, or a file where a
// folder was asked for) is, and any other failure is left for the pool to
// meet again, so that both give one answer.
Served failed(ReadWait wait, int error) {
  if (wait == ReadWait::May || error == ENOENT || error == ENOTDIR) return file_not_found();
  return std::nullopt;
}

Served serve_regular(UniqueFd fd, const struct stat& st, std::string_view name, ReadWait wait) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", std::string(content_type_for(name)));
  if (static_cast<std::uint64_t>(st.st_size) <= kReadWholeLimit) {
    // A file that shrank meanwhile: what is there.
    auto data = read_from_start(fd.get(), static_cast<std::size_t>(st.st_size), wait);
    if (!data && data.error() == ReadStop::WouldWait) return std::nullopt;
    if (!data) return file_not_found();
    r.body = std::move(*data);
    return r;
  }
  // Sent on the pool from the descriptor looked up here, wherever that was.
  r.body = FileBody::of(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  return r;
}

}  // namespace

// With May, on the blocking pool: every call may wait on the device. With
// CachedOnly, anywhere: none when a step would need the device.
std::optional<Response> static_file_answer(const std::filesystem::path& root, std::string_view path,
                                           std::optional<std::string_view> query, ReadWait wait) {
  if (wait == ReadWait::May) VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const auto resolved = resolve_static_path(path);
  if (!resolved) return file_not_found();

  constexpr int kRootFlags = O_PATH | O_DIRECTORY;
  UniqueFd root_fd(wait == ReadWait::CachedOnly
                       ? openat2_with(AT_FDCWD, root.c_str(), kRootFlags, RESOLVE_CACHED)
                       : ::open(root.c_str(), kRootFlags | O_CLOEXEC));
  if (!root_fd.valid()) return failed(wait, errno);

  // O_NONBLOCK so that a FIFO in the folder cannot stall the open.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK;
  UniqueFd fd(resolved->relative.empty() ? ::dup(root_fd.get())
                                         : open_beneath(root_fd.get(), resolved->relative, kFlags, wait));
  if (!fd.valid()) return failed(wait, errno);
  // The open file's own inode: no lookup, nothing read from the device.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(wait, errno);

  if (S_ISDIR(st.st_mode)) {
    if (!resolved->trailing_slash) {
      // Built from the checked segments, never from the raw path, so the
      // redirect cannot point at another host ("//host").
      std::string location(1, '/');
      location += percent_encode_path(resolved->relative);
      if (location.back() != '/') location += '/';
      if (query) {
        location += '?';
        location += *query;
      }
      Response r = Response::empty(307);
      r.headers.add("location", std::move(location));
      return r;
    }
    UniqueFd index(open_beneath(fd.get(), "index.html", kFlags, wait));
    if (!index.valid()) return failed(wait, errno);
    struct stat ist {};
    if (::fstat(index.get(), &ist) != 0) return failed(wait, errno);
    if (!S_ISREG(ist.st_mode)) return file_not_found();
    return serve_regular(std::move(index), ist, "index.html", wait);
  }
  if (!S_ISREG(st.st_mode) || resolved->trailing_slash) return file_not_found();
  const auto slash = resolved->relative.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(resolved->relative)
                                    : std::string_view(resolved->relative).substr(slash + 1);
  return serve_regular(std::move(fd), st, name, wait);
}

std::optional<StaticPath> resolve_static_path(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  if (contains_encoded_slash(raw_path)) return std::nullopt;
  const std::string decoded = percent_decode(raw_path);
  if (decoded.find('\0') != std::string::npos || !base::is_valid_utf8(decoded)) return std::nullopt;

  StaticPath out;
  out.trailing_slash = decoded.back() == '/';
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") {
      if (!out.relative.empty()) out.relative += '/';
      out.relative += piece;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view content_type_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = file_name.substr(dot + 1);
  for (const auto& [e, type] : kContentTypes) {
    if (iequals(e, ext)) return type;
  }
  return "application/octet-stream";
}

Handler static_files(std::filesystem::path root) {
  return [root = std::move(root)](Request& request) -> boost::asio::awaitable<Response> {
    if (request.method() != Method::Get && request.method() != Method::Head) {
      Response r = Response::empty(405);
      r.headers.add("allow", "GET,HEAD");
      co_return r;
    }
    std::string path(request.path());
    std::optional<std::string> query;
    if (const auto q = request.query()) query.emplace(*q);
    const auto query_view = query ? std::optional<std::string_view>(*query) : std::nullopt;
    auto answer = [&root, &path, &query_view](ReadWait wait) {
      return static_file_answer(root, path, query_view, wait);
    };
    co_return co_await from_caches_else_pool(std::move(answer));
  };
}

}  // namespace virelant::http
