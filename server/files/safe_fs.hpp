#pragma once
// The open-folder handle through which all disk access of the Files API
// goes. Every operation names one entry relative to an open descriptor and
// never follows a symbolic link, so a path cannot lead out of a root through
// a link or "..", whatever the names on disk are, and a folder swapped for a
// link does not redirect a handle already held.
//
// Operations return the system's errno unchanged, or a file-layer refusal
// with a fixed message; callers map them with domain_io.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/files/file_error.hpp"
#include "shared/base/unique_fd.hpp"

namespace virelant::files::safe_fs::platform {

template <class T>
using FsResult = std::expected<T, FsError>;

using base::UniqueFd;

struct Timestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// An entry's own status record (never followed), from statx.
struct Status {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::optional<Timestamp> modified;
  // Birth time, where the file system records one.
  std::optional<Timestamp> created;

  bool is_directory() const;
  bool is_regular() const;
  bool is_symlink() const;
  bool same_object(const Status& other) const { return device == other.device && inode == other.inode; }
};

// A regular file opened for reading, with its status at opening.
struct OpenFile {
  UniqueFd fd;
  Status status;
};

class Scratch;

// Refuses "", ".", ".." or a "/" ("invalid basename") and a NUL byte; a
// "\" is part of the name.
FsResult<std::string_view> component(std::string_view name);

class Directory {
 public:
  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;

  // "/" and then child() for each component; "." and repeated slashes are
  // skipped; a relative path, "..", or a component that is not UTF-8 is
  // invalid input; a link on the way is ELOOP.
  static FsResult<Directory> open_absolute(std::string_view path);

  // The child folder, never through a link (a link gives ELOOP whatever the
  // open reported).
  FsResult<Directory> child(std::string_view name) const;
  // mkdirat 0755 (an existing entry is fine), then child().
  FsResult<Directory> ensure_child(std::string_view name) const;
  // mkdirat with `mode`; never follows or replaces an existing entry.
  FsResult<void> make_directory(std::string_view name, mode_t mode) const;
  FsResult<Status> lstat(std::string_view name) const;
  // The status of this open folder.
  FsResult<Status> status() const;
  // Entry names in the system's order, without "." and ".."; names that are
  // not UTF-8 are left out.
  FsResult<std::vector<std::string>> names() const;
  // Every entry name, UTF-8 or not.
  FsResult<std::vector<std::string>> raw_names() const;
  // The names of names(), each handed to `visit` NUL-terminated and only for
  // the call: nothing is kept per name.
  FsResult<void> visit_names(const std::function<void(std::string_view)>& visit) const;
  // lstat of a name as visit_names() gave it (NUL-terminated, a plain
  // component), without checking or copying it again.
  FsResult<Status> lstat_listed(const char* name) const;
  // New, empty, writable; any existing entry (a link included) is EEXIST.
  FsResult<UniqueFd> create_file(std::string_view name) const;
  // A regular file for reading; a link is ELOOP, anything else "not a
  // regular file" (a named pipe is opened without waiting for a writer).
  FsResult<OpenFile> open_file(std::string_view name) const;
  FsResult<std::string> read_link(std::string_view name) const;
  FsResult<void> symlink(std::string_view name, std::string_view target) const;
  // Without `replace` an existing destination is EEXIST and nothing changes;
  // a file system that cannot refuse to replace answers its own error.
  static FsResult<void> rename(const Directory& from, std::string_view from_name, const Directory& to,
                               std::string_view to_name, bool replace);
  // Removes the entry and, for a folder, everything in it, depth first; the
  // first failure stops it and what was removed stays removed. A link is
  // removed, never its target. No depth limit and no recursion.
  FsResult<void> remove_tree(std::string_view name) const;
  // Flushes the whole file system that holds this folder to the disk.
  FsResult<void> sync_file_system() const;
  FsResult<Directory> try_clone() const;
  static FsResult<bool> same_directory(const Directory& a, const Directory& b);
  // True when `other` is this folder or one of its ancestors.
  FsResult<bool> has_ancestor(const Directory& other) const;
  // A new hidden scratch folder ".virelant-files-<UUID v7>" in this folder.
  FsResult<Scratch> scratch() const;

  int fd() const { return fd_.get(); }
  // For messages only; never used to reach the disk.
  const std::string& path() const { return path_; }

 private:
  Directory(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// A temporary folder inside a Directory, removed with its contents when
// released, on success and failure alike. Its name starts with a dot, so
// listings never show it, not even one left behind by a crash.
class Scratch {
 public:
  Scratch(Scratch&& other) noexcept = default;
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch();

  const Directory& directory() const { return directory_; }
  const std::string& name() const { return name_; }

 private:
  friend class Directory;
  Scratch(Directory parent, std::string name, Directory directory)
      : parent_(std::move(parent)), name_(std::move(name)), directory_(std::move(directory)) {}
  Directory parent_;
  std::string name_;
  Directory directory_;
};

inline constexpr std::string_view kScratchPrefix = ".virelant-files-";

bool is_valid_utf8(std::string_view text);

}  // namespace virelant::files::safe_fs::platform
