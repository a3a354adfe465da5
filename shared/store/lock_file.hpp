#pragma once
// Exclusive advisory lock files. The file must be a regular file owned by
// the effective user and is opened without following a symbolic link; it is
// never truncated and never removed. The lock is held per open file
// description and released when the LockFile is destroyed.
#include <expected>
#include <filesystem>
#include <string>

#include "shared/base/flock_fd.hpp"

namespace virelant::store {

enum class LockMode { NonBlocking, Blocking };

// `Private` also refuses a file with a second hard link or any permission
// bit for group or others: another name or another user could reach it.
enum class LockPrivacy { Owned, Private };

struct LockError {
  enum class Kind { Busy, NotRegularFile, WrongOwner, NotPrivate, Io };
  Kind kind = Kind::Io;
  // errno for Io; for NotRegularFile, the open's errno when the open itself
  // refused the path (a symbolic link, a folder), 0 when the opened file was
  // found not to be regular.
  int error = 0;

  std::string to_string() const;
};

class LockFile {
 public:
  static std::expected<LockFile, LockError> acquire(const std::filesystem::path& path,
                                                    LockMode mode = LockMode::NonBlocking,
                                                    LockPrivacy privacy = LockPrivacy::Owned);

  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  LockFile(int fd, std::filesystem::path path) : fd_(base::UniqueFd(fd)), path_(std::move(path)) {}

  base::FlockFd fd_;
  std::filesystem::path path_;
};

}  // namespace virelant::store
