#include "server/files/safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/files/scratch_places.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::files::safe_fs::platform {
namespace {

FsError last_error() { return FsError::os(errno); }

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

Status from_statx(const struct statx& sx) {
  Status s;
  s.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  s.inode = sx.stx_ino;
  s.mode = sx.stx_mode;
  s.size = sx.stx_size;
  if (sx.stx_mask & STATX_MTIME) s.modified = Timestamp{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME) s.created = Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return s;
}

FsResult<Status> statx_at(int dirfd, const char* name, int flags) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  struct statx sx {};
  if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, kStatxMask, &sx) != 0)
    return std::unexpected(last_error());
  return from_statx(sx);
}

std::string join(const std::string& parent, std::string_view name) {
  std::string out = parent;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Reads the entries of the folder at `fd` through a fresh descriptor, so that
// the handle's own offset is never moved.
FsResult<void> visit_entries(int fd, bool utf8_only, const std::function<void(std::string_view)>& visit) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const int dup_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const FsError e = last_error();
    ::close(dup_fd);
    return std::unexpected(e);
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const FsError e = last_error();
        ::closedir(dir);
        return std::unexpected(e);
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (utf8_only && !is_valid_utf8(name)) continue;
    visit(name);
  }
  ::closedir(dir);
  return {};
}

FsResult<std::vector<std::string>> read_names(int fd, bool utf8_only) {
  std::vector<std::string> names;
  auto read = visit_entries(fd, utf8_only, [&names](std::string_view name) { names.emplace_back(name); });
  if (!read) return std::unexpected(read.error());
  return names;
}

// Folder handles are O_PATH: reaching a folder needs only search permission
// on the folders above it (a home below a 0711 /home), and the entries are
// read through a fresh descriptor of the folder itself (read_names).
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// openat of a folder below `fd` without following, with the link check of child().
FsResult<UniqueFd> open_child_fd(int fd, const char* name) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const int child = ::openat(fd, name, kFolderFlags | O_NOFOLLOW);
  if (child >= 0) return UniqueFd(child);
  const int err = errno;
  struct stat st {};
  if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(FsError::os(ELOOP));
  }
  return std::unexpected(FsError::os(err));
}

}  // namespace

bool Status::is_directory() const { return S_ISDIR(mode); }
bool Status::is_regular() const { return S_ISREG(mode); }
bool Status::is_symlink() const { return S_ISLNK(mode); }

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

FsResult<std::string_view> component(std::string_view name) {
  // Only "/" separates on this system: "\" is an ordinary byte of a name
  // (archives made on Windows leave such names), and every call here takes
  // the name as one entry relative to its folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(FsError::invalid_input("invalid basename"));
  }
  if (name.find('\0') != std::string_view::npos) return std::unexpected(FsError::invalid_input());
  return name;
}

FsResult<Directory> Directory::open_absolute(std::string_view path) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  if (path.empty() || path.front() != '/') return std::unexpected(FsError::invalid_input());
  const int root = ::open("/", kFolderFlags);
  if (root < 0) return std::unexpected(last_error());
  Directory current(UniqueFd(root), "/");
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || !is_valid_utf8(piece)) return std::unexpected(FsError::invalid_input());
    auto next = current.child(piece);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

FsResult<Directory> Directory::child(std::string_view name) const {
  auto checked = component(name);
  if (!checked) return std::unexpected(checked.error());
  const std::string n(name);
  auto fd = open_child_fd(fd_.get(), n.c_str());
  if (!fd) return std::unexpected(fd.error());
  return Directory(std::move(*fd), join(path_, name));
}

FsResult<Directory> Directory::ensure_child(std::string_view name) const {
  auto made = make_directory(name, 0755);
  if (!made && !made.error().is_os(EEXIST)) return std::unexpected(made.error());
  return child(name);
}

FsResult<void> Directory::make_directory(std::string_view name, mode_t mode) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto checked = component(name);
  if (!checked) return std::unexpected(checked.error());
  const std::string n(name);
  if (::mkdirat(fd_.get(), n.c_str(), mode) != 0) return std::unexpected(last_error());
  return {};
}

FsResult<Status> Directory::lstat(std::string_view name) const {
  auto checked = component(name);
  if (!checked) return std::unexpected(checked.error());
  const std::string n(name);
  return statx_at(fd_.get(), n.c_str(), AT_SYMLINK_NOFOLLOW);
}

FsResult<Status> Directory::status() const { return statx_at(fd_.get(), "", AT_EMPTY_PATH); }

FsResult<std::vector<std::string>> Directory::names() const { return read_names(fd_.get(), true); }

FsResult<std::vector<std::string>> Directory::raw_names() const { return read_names(fd_.get(), false); }

FsResult<void> Directory::visit_names(const std::function<void(std::string_view)>& visit) const {
  return visit_entries(fd_.get(), true, visit);
}

FsResult<Status> Directory::lstat_listed(const char* name) const {
  return statx_at(fd_.get(), name, AT_SYMLINK_NOFOLLOW);
}

FsResult<UniqueFd> Directory::create_file(std::string_view name) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto checked = component(name);
  if (!checked) return std::unexpected(checked.error());
  const std::string n(name);
  const int fd = ::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

FsResult<OpenFile> Directory::open_file(std::string_view name) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto checked = component(name);
  if (!checked) return std::unexpected(checked.error());
  const std::string n(name);
  const int fd = ::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  OpenFile file{UniqueFd(fd), {}};
  auto st = statx_at(fd, "", AT_EMPTY_PATH);
  if (!st) return std::unexpected(st.error());
  if (!st->is_regular()) return std::unexpected(FsError::invalid_input("not a regular file"));
  // Reads of a regular file never block; keep the descriptor in its usual mode.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.status = *st;
  return file;
}

FsResult<std::string> Directory::read_link(std::string_view name) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto checked = component(name);
  if (!checked) return std::unexpected(checked.error());
  const std::string n(name);
  constexpr std::size_t kLimit = 16384;
  std::string buffer(kLimit, '\0');
  const ssize_t got = ::readlinkat(fd_.get(), n.c_str(), buffer.data(), buffer.size());
  if (got < 0) return std::unexpected(last_error());
  // A target that fills the buffer may have been cut short.
  if (static_cast<std::size_t>(got) >= kLimit) return std::unexpected(FsError::invalid_data());
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

FsResult<void> Directory::symlink(std::string_view name, std::string_view target) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto checked = component(name);
  if (!checked) return std::unexpected(checked.error());
  if (target.find('\0') != std::string_view::npos) return std::unexpected(FsError::invalid_input());
  const std::string n(name);
  const std::string t(target);
  if (::symlinkat(t.c_str(), fd_.get(), n.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

FsResult<void> Directory::rename(const Directory& from, std::string_view from_name, const Directory& to,
                                 std::string_view to_name, bool replace) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto a = component(from_name);
  if (!a) return std::unexpected(a.error());
  auto b = component(to_name);
  if (!b) return std::unexpected(b.error());
  const std::string fn(from_name);
  const std::string tn(to_name);
  // Never fall back to a plain rename: a file system that cannot refuse to
  // replace answers EINVAL, which the caller reports as it stands.
  const int rc = replace ? ::renameat(from.fd(), fn.c_str(), to.fd(), tn.c_str())
                         : ::renameat2(from.fd(), fn.c_str(), to.fd(), tn.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return std::unexpected(last_error());
  return {};
}

FsResult<void> Directory::remove_tree(std::string_view name) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto checked = component(name);
  if (!checked) return std::unexpected(checked.error());
  const std::string top_name(name);
  struct stat st {};
  if (::fstatat(fd_.get(), top_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(fd_.get(), top_name.c_str(), 0) != 0) return std::unexpected(last_error());
    return {};
  }

  // Depth first with an explicit stack, so that no tree is deep enough to
  // exhaust the thread's stack. The top levels keep their descriptors; below
  // them only the deepest folder is held, and a parent is opened again
  // through ".." and checked to be the same folder before use.
  constexpr std::size_t kHeldLevels = 64;
  struct Frame {
    UniqueFd fd;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string name;  // in the parent
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;

  auto push = [&](int parent_fd, const std::string& child_name) -> FsResult<void> {
    auto fd = open_child_fd(parent_fd, child_name.c_str());
    if (!fd) return std::unexpected(fd.error());
    struct stat cst {};
    if (::fstat(fd->get(), &cst) != 0) return std::unexpected(last_error());
    auto names = read_names(fd->get(), false);
    if (!names) return std::unexpected(names.error());
    if (stack.size() >= kHeldLevels) stack.back().fd.reset();
    stack.push_back(Frame{std::move(*fd), cst.st_dev, cst.st_ino, child_name, std::move(*names), 0});
    return {};
  };

  if (auto pushed = push(fd_.get(), top_name); !pushed) return pushed;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string& entry = top.names[top.next++];
      struct stat est {};
      if (::fstatat(top.fd.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error());
      }
      if (S_ISDIR(est.st_mode)) {
        const std::string child_name = entry;
        if (auto pushed = push(top.fd.get(), child_name); !pushed) return pushed;
      } else if (::unlinkat(top.fd.get(), entry.c_str(), 0) != 0) {
        return std::unexpected(last_error());
      }
      continue;
    }
    // Every entry is gone: remove the folder itself from its parent.
    Frame done = std::move(stack.back());
    stack.pop_back();
    int parent_fd = fd_.get();
    if (!stack.empty()) {
      Frame& parent = stack.back();
      if (!parent.fd.valid()) {
        const int up = ::openat(done.fd.get(), "..", kFolderFlags | O_NOFOLLOW);
        if (up < 0) return std::unexpected(last_error());
        UniqueFd up_fd(up);
        struct stat pst {};
        if (::fstat(up, &pst) != 0) return std::unexpected(last_error());
        if (pst.st_dev != parent.device || pst.st_ino != parent.inode) {
          return std::unexpected(FsError::invalid_data("folder moved during removal"));
        }
        parent.fd = std::move(up_fd);
      }
      parent_fd = parent.fd.get();
    }
    done.fd.reset();
    if (::unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  }
  return {};
}

FsResult<void> Directory::sync_file_system() const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  // syncfs needs a descriptor that was opened for real, not an O_PATH one.
  UniqueFd opened(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return std::unexpected(last_error());
  if (::syncfs(opened.get()) != 0) return std::unexpected(last_error());
  return {};
}

FsResult<Directory> Directory::try_clone() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  return Directory(UniqueFd(fd), path_);
}

FsResult<bool> Directory::same_directory(const Directory& a, const Directory& b) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a.fd(), &sa) != 0 || ::fstat(b.fd(), &sb) != 0) return std::unexpected(last_error());
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FsResult<bool> Directory::has_ancestor(const Directory& other) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  constexpr int kMaxSteps = 1024;
  const int first = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (first < 0) return std::unexpected(last_error());
  UniqueFd current(first);
  struct stat target {};
  if (::fstat(other.fd(), &target) != 0) return std::unexpected(last_error());
  for (int step = 0; step < kMaxSteps; ++step) {
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) return std::unexpected(last_error());
    if (here.st_dev == target.st_dev && here.st_ino == target.st_ino) return true;
    const int up = ::openat(current.get(), "..", kFolderFlags);
    if (up < 0) return std::unexpected(last_error());
    UniqueFd parent(up);
    struct stat pst {};
    if (::fstat(up, &pst) != 0) return std::unexpected(last_error());
    if (pst.st_dev == here.st_dev && pst.st_ino == here.st_ino) return false;
    current = std::move(parent);
  }
  return std::unexpected(FsError::invalid_input("directory ancestry too deep"));
}

FsResult<Scratch> Directory::scratch() const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto parent = try_clone();
  if (!parent) return std::unexpected(parent.error());
  // Listed first, so that a start after a kill finds it.
  scratch_places::note(*this);
  std::string name = std::string(kScratchPrefix) + base::uuid_v7();
  if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0) return std::unexpected(last_error());
  auto dir = child(name);
  if (!dir) {
    (void)::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR);
    return std::unexpected(dir.error());
  }
  return Scratch(std::move(*parent), std::move(name), std::move(*dir));
}

Scratch::~Scratch() {
  if (parent_.fd() < 0) return;  // moved from
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  if (auto names = directory_.raw_names()) {
    for (const auto& n : *names) (void)directory_.remove_tree(n);
  }
  (void)::unlinkat(parent_.fd(), name_.c_str(), AT_REMOVEDIR);
}

}  // namespace virelant::files::safe_fs::platform
