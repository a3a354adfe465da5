// The agent launch lock: one start at a time across the desktop and the broker.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "shared/discovery/agent_discovery.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::discovery {

std::expected<LaunchLock, std::string> launch_lock(const std::filesystem::path& per_user_data_folder) {
  if (auto made = store::create_private_folder(per_user_data_folder); !made)
    return std::unexpected(made.error().message());
  const auto path = per_user_data_folder / kLaunchLockName;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Anyone else who could open it could hold it and block every start.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
    return std::unexpected("Unsafe Agent launch lock");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected("Another Desktop operation is starting the Agent. Refresh status and retry.");
  return LaunchLock(std::move(fd));
}

}  // namespace virelant::discovery
