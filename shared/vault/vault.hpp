#pragma once
// The Background Startup lock files in "background-broker" of the per-user
// folder: instance.lock (held by a running broker) and journal.lock (held
// around the desktop's Background Startup decisions and changes). Shared by
// the desktop and the broker. Nothing here ever waits for a lock.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/base/flock_fd.hpp"
#include "shared/base/unique_fd.hpp"

namespace virelant::vault {

// Reason codes of the lock routine.
inline constexpr std::string_view kUserIdentityUnavailable = "user_identity_unavailable";
inline constexpr std::string_view kInvalidLock = "invalid_lock";
inline constexpr std::string_view kLocalStorageUnavailable = "local_storage_unavailable";
inline constexpr std::string_view kUnsafeLocalStorage = "unsafe_local_storage";
inline constexpr std::string_view kBrokerBusy = "broker_busy";

inline constexpr std::string_view kInstanceLock = "instance.lock";
inline constexpr std::string_view kJournalLock = "journal.lock";

// A held lock: the open file with its exclusive flock, released on destruction.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }

 private:
  base::FlockFd fd_;
};

// The effective user's home folder from the user database (not HOME);
// "user_identity_unavailable" for root or a user without an entry.
std::expected<std::filesystem::path, std::string> home();

// Takes `name` ("instance.lock" or "journal.lock") under home(); the error
// is one of the reason codes above.
std::expected<HeldLock, std::string> lock(std::string_view name);

// The same under a given home folder (the checks of home() aside).
std::expected<HeldLock, std::string> lock_at(const std::filesystem::path& home, std::string_view name);

// "<home>/Library/Application Support/Virelant/background-broker".
std::filesystem::path lock_folder(const std::filesystem::path& home);

}  // namespace virelant::vault

namespace virelant::vault::agent {

inline constexpr std::string_view kBundleUnavailable = "bundle_unavailable";

// `program` in the folder of the running executable (not checked for
// existence); "bundle_unavailable" when that folder cannot be told.
std::expected<std::filesystem::path, std::string> binary(std::string_view program);

// The same beside a given executable path.
std::expected<std::filesystem::path, std::string> binary_beside(const std::filesystem::path& executable,
                                                                std::string_view program);

}  // namespace virelant::vault::agent
