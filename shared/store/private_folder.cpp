/*
 * Builds a folder path one part at a time, so that every folder it makes is 0700, and tells
 * whether an existing folder is closed to writes by others. Parts that exist are passed over
 * unchanged, and a final stat decides whether the whole path really is a folder.
 */
#include "shared/store/private_folder.hpp"

#include "shared/base/serving_thread.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace virelant::store {
namespace {

std::error_code last_errno_error() { return {errno, std::generic_category()}; }

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  std::filesystem::path built;
  // Normalising first means that "a/../b" makes only "b". A trailing slash yields an empty last
  // part, which is skipped below like the root.
  for (const auto& part : folder.lexically_normal()) {
    built /= part;
    if (part.empty() || part == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) == 0) {
      // Exactly 0700, also under a umask that takes the owner's bits.
      if (::chmod(built.c_str(), 0700) != 0) return std::unexpected(last_errno_error());
      continue;
    }
    // Kept now, because the stat inside is_folder may overwrite errno.
    const std::error_code error = last_errno_error();
    // A folder that exists may also answer EACCES or EROFS from a parent we cannot write.
    if (error.value() != EEXIST && !is_folder(built)) return std::unexpected(error);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_errno_error());
  // A plain file as the last part answers EEXIST, which the loop lets pass; it is caught here.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::expected<bool, std::error_code> is_private_folder(const std::filesystem::path& folder) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_errno_error());
  // Reading by others is allowed: 0755 passes, 0775 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace virelant::store
