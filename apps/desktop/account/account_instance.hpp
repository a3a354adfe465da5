#pragma once
// The account instance lock: one desktop process per user owns the account
// storage. The lock file lives in the account folder of the home folder that
// the user database names (HOME is never consulted) and is held for the life
// of the process: there is no unlock, the descriptor closes when it ends.
#include <expected>
#include <filesystem>
#include <string_view>

#include "shared/store/lock_file.hpp"

namespace virelant::desktop_login {

inline constexpr std::string_view kAuthService = "com.virelant.desktop.auth";

enum class AccountLockError { OwnershipUnknown, Unavailable, Unsafe, Busy };

// The line written to standard error (without the line feed).
std::string_view account_lock_message(AccountLockError error);
// Only another desktop holding the lock is a normal end (0); every other
// refusal is a failure (1).
int account_lock_exit_status(AccountLockError error);

class AccountInstance {
 public:
  static std::expected<AccountInstance, AccountLockError> acquire();
  // The same steps under `home` instead of the user database's home folder.
  static std::expected<AccountInstance, AccountLockError> acquire_in(const std::filesystem::path& home);

  static std::filesystem::path account_folder(const std::filesystem::path& home);

 private:
  explicit AccountInstance(store::LockFile lock) : lock_(std::move(lock)) {}

  store::LockFile lock_;
};

}  // namespace virelant::desktop_login
