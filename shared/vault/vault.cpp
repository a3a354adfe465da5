/*
 * Finds the user's home folder, prepares the private lock folder beneath it and takes one of two
 * named locks without waiting. Each level is created if missing and then checked before the next
 * is touched: base folder, lock folder, lock file. A failure comes back as a short reason code
 * rather than an errno. The agent part builds the path of a program that sits beside an
 * executable.
 */
#include "shared/vault/vault.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "shared/store/private_folder.hpp"

namespace virelant::vault {
namespace {

std::unexpected<std::string> fail(std::string_view reason) { return std::unexpected(std::string(reason)); }

// `forbidden` sets how strict the check is: the base folder may be readable by others but not
// writable, while the lock folder and the file allow them nothing (077).
bool owned_private(const struct stat& st, mode_t forbidden) {
  return st.st_uid == ::geteuid() && (st.st_mode & forbidden) == 0;
}

}  // namespace

std::filesystem::path lock_folder(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Virelant" / "background-broker";
}

std::expected<std::filesystem::path, std::string> home() {
  const uid_t euid = ::geteuid();
  if (euid == 0) return fail(kUserIdentityUnavailable);
  std::vector<char> buffer(16 * 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both must be checked.
  // The strings of the entry live in `buffer`; the path returned below copies the folder name
  // before the buffer goes.
  if (::getpwuid_r(euid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return fail(kUserIdentityUnavailable);
  }
  return std::filesystem::path(found->pw_dir);
}

std::expected<HeldLock, std::string> lock(std::string_view name) {
  auto where = home();
  if (!where) return std::unexpected(where.error());
  return lock_at(*where, name);
}

std::expected<HeldLock, std::string> lock_at(const std::filesystem::path& home_folder,
                                             std::string_view name) {
  // Comparing with the two known names comes first, so that nothing is created for another name
  // and no "../" can reach the path built below.
  if (name != kJournalLock && name != kInstanceLock) return fail(kInvalidLock);

  const std::filesystem::path folder = lock_folder(home_folder);
  const std::filesystem::path base = folder.parent_path();
  // Private whatever the umask, so that the check below holds for the
  // folder we make ourselves.
  if (!store::create_private_folder(base)) return fail(kLocalStorageUnavailable);
  struct stat st {};
  // lstat looks at the entry itself. create_private_folder accepts a link to a folder; here the
  // same link is not a folder and is refused.
  if (::lstat(base.c_str(), &st) != 0) return fail(kLocalStorageUnavailable);
  if (!S_ISDIR(st.st_mode) || !owned_private(st, S_IWGRP | S_IWOTH)) return fail(kUnsafeLocalStorage);

  if (::mkdir(folder.c_str(), 0700) == 0) {
    if (::chmod(folder.c_str(), 0700) != 0) return fail(kUnsafeLocalStorage);
  } else if (errno != EEXIST) {
    return fail(kLocalStorageUnavailable);
  }
  if (::lstat(folder.c_str(), &st) != 0) return fail(kUnsafeLocalStorage);
  // Also applies to a folder that existed before: 0755 would pass for the base folder but fails
  // here, since 0755 & 077 is 055.
  if (!S_ISDIR(st.st_mode) || !owned_private(st, 077)) return fail(kUnsafeLocalStorage);

  const std::filesystem::path file = folder / std::string(name);
  // O_NONBLOCK: a FIFO planted here must not stall the open; it fails the type check.
  base::UniqueFd fd(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.valid()) return fail(kLocalStorageUnavailable);
  if (::fstat(fd.get(), &st) != 0) return fail(kUnsafeLocalStorage);
  // A second hard link would let the same file be reached, and locked, from outside the private
  // folder.
  if (!S_ISREG(st.st_mode) || !owned_private(st, 077) || st.st_nlink != 1) return fail(kUnsafeLocalStorage);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Only an interrupted call is tried again; LOCK_NB makes flock return at once when another
    // holder exists.
    if (errno != EINTR) return fail(kBrokerBusy);
  }
  return HeldLock(std::move(fd));
}

}  // namespace virelant::vault

namespace virelant::vault::agent {

std::expected<std::filesystem::path, std::string> binary_beside(const std::filesystem::path& executable,
                                                                std::string_view program) {
  const std::filesystem::path folder = executable.parent_path();
  // A bare name such as "virelant-desktop" has no folder part; it is refused rather than resolved
  // against the current folder.
  if (executable.empty() || folder.empty()) return std::unexpected(std::string(kBundleUnavailable));
  return folder / std::string(program);
}

std::expected<std::filesystem::path, std::string> binary(std::string_view program) {
  std::error_code ec;
  // This link names the running executable itself, whatever the current folder or the name it was
  // started with.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(std::string(kBundleUnavailable));
  return binary_beside(self, program);
}

}  // namespace virelant::vault::agent
