/*
 * Makes each level of the path in turn, parents first, then checks that the whole path leads to a
 * folder.
 */
#include "server/direct_access/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace virelant::direct_access {

std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder.lexically_normal()) {
    built /= part;
    // Skips the root and the empty part a trailing slash leaves.
    if (part.empty() || part == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int error = errno;
    // EEXIST may also mean a plain file; the stat below decides.
    if (error != EEXIST) return std::unexpected(std::error_code(error, std::generic_category()));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

}  // namespace virelant::direct_access
