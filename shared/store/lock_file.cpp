/*
 * Opens or creates a lock file, checks what was opened, and only then takes an exclusive flock on
 * it. The checks look at the descriptor, not the path, so they describe the very file that gets
 * locked. Once the LockFile owns the descriptor, an early return gives it up through the
 * destructor.
 */
#include "shared/store/lock_file.hpp"

#include "shared/base/serving_thread.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace virelant::store {

std::string LockError::to_string() const {
  switch (kind) {
    case Kind::Busy:
      return "lock file is held by another process";
    case Kind::NotRegularFile:
      // With O_NOFOLLOW, open answers ELOOP for a symbolic link as the last part of the path.
      return error == ELOOP ? "lock file is a symbolic link" : "lock file is not a regular file";
    case Kind::WrongOwner:
      return "lock file is not owned by the current user";
    case Kind::NotPrivate:
      return "lock file is linked twice or open to group or others";
    case Kind::Io:
      break;
  }
  return std::string("lock file I/O failed: ") + std::strerror(error);
}

std::expected<LockFile, LockError> LockFile::acquire(const std::filesystem::path& path, LockMode mode,
                                                     LockPrivacy privacy) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  using Kind = LockError::Kind;
  // O_NONBLOCK keeps a FIFO or device planted at the path from stalling the open.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    // A link gives ELOOP, a folder opened for writing EISDIR, and a socket ENXIO. A FIFO does open
    // with O_RDWR and is refused by the S_ISREG check instead.
    if (err == ELOOP || err == EISDIR || err == ENXIO)
      return std::unexpected(LockError{Kind::NotRegularFile, err});
    return std::unexpected(LockError{Kind::Io, err});
  }
  LockFile lock(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(LockError{Kind::Io, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(LockError{Kind::NotRegularFile, 0});
  if (st.st_uid != ::geteuid()) return std::unexpected(LockError{Kind::WrongOwner, 0});
  // Any group or other bit counts: 0640 & 077 is 040, so a file merely readable by the group is
  // refused.
  if (privacy == LockPrivacy::Private && (st.st_nlink > 1 || (st.st_mode & 077) != 0))
    return std::unexpected(LockError{Kind::NotPrivate, 0});
  const int op = LOCK_EX | (mode == LockMode::NonBlocking ? LOCK_NB : 0);
  while (::flock(fd, op) != 0) {
    // A signal can interrupt a blocking wait; that is no failure, so the wait starts again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LockError{Kind::Busy, EWOULDBLOCK});
    return std::unexpected(LockError{Kind::Io, errno});
  }
  return lock;
}

}  // namespace virelant::store
