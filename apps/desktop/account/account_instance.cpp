/*
 * Locates the effective user's home folder, prepares a private account folder below it and takes a
 * non-blocking lock on a file inside. The public entry point only resolves the home; the shared
 * second half checks the folder before it opens the lock, so an unsuitable folder is refused
 * without touching its contents. A refusal is an error value, which the two free functions turn
 * into a message and an exit status.
 */
#include "apps/desktop/account/account_instance.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/store/private_folder.hpp"

namespace virelant::desktop_login {

std::string_view account_lock_message(AccountLockError error) {
  switch (error) {
    case AccountLockError::OwnershipUnknown:
      return "Account storage ownership could not be established.";
    case AccountLockError::Unavailable:
      return "Account storage lock is unavailable.";
    case AccountLockError::Unsafe:
      return "Account storage lock ownership is unsafe.";
    case AccountLockError::Busy:
      break;
  }
  return "Another Virelant Desktop owns this Account environment. Close it before opening this instance.";
}

int account_lock_exit_status(AccountLockError error) { return error == AccountLockError::Busy ? 0 : 1; }

std::filesystem::path AccountInstance::account_folder(const std::filesystem::path& home) {
  return home / "Library/Application Support/Virelant";
}

std::expected<AccountInstance, AccountLockError> AccountInstance::acquire() {
  // Holds the strings that `entry` points to, so it must outlive the last use of `pw_dir`. An
  // entry too large for it makes the lookup fail, which ends as OwnershipUnknown.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // An unknown user is reported as success with a null `found`, so the return value alone is not
  // enough.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::unexpected(AccountLockError::OwnershipUnknown);
  }
  return acquire_in(found->pw_dir);
}

std::expected<AccountInstance, AccountLockError> AccountInstance::acquire_in(
    const std::filesystem::path& home) {
  const auto folder = account_folder(home);
  // 0700 whatever the umask: a group-writable folder would be refused below.
  if (!store::create_private_folder(folder)) return std::unexpected(AccountLockError::Unavailable);
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a good folder still fails the S_ISDIR test
  // below.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(AccountLockError::Unavailable);
  // Whoever can write to the folder could replace the lock file, and two processes could then lock
  // different files. 0755 passes; 0775 has the group write bit and is refused.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid())
    return std::unexpected(AccountLockError::Unsafe);

  auto lock = store::LockFile::acquire(folder / (std::string(kAuthService) + ".lock"),
                                       store::LockMode::NonBlocking, store::LockPrivacy::Private);
  // The instance takes over the LockFile, so the lock lasts as long as the instance or whatever it
  // is moved into.
  if (lock) return AccountInstance(std::move(*lock));
  using Kind = store::LockError::Kind;
  switch (lock.error().kind) {
    case Kind::Busy:
      return std::unexpected(AccountLockError::Busy);
    case Kind::NotRegularFile:
      // Refused by the open itself (a symbolic link, a folder): the lock
      // cannot be opened; an opened file of the wrong kind is unsafe.
      return std::unexpected(lock.error().error != 0 ? AccountLockError::Unavailable
                                                     : AccountLockError::Unsafe);
    case Kind::WrongOwner:
    case Kind::NotPrivate:
      return std::unexpected(AccountLockError::Unsafe);
    case Kind::Io:
      break;
  }
  return std::unexpected(AccountLockError::Unavailable);
}

}  // namespace virelant::desktop_login
