/*
 * Moves a finished file to its final name without replacing anything already there.
 * publish_no_replace makes one attempt, and publish_first_free repeats it with new names for as
 * long as the error is EEXIST. Both work on open directories and block on the file system, so they
 * must run off the serving thread.
 */
#include "server/files/publish.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "shared/base/serving_thread.hpp"

namespace virelant::files {

FsResult<void> publish_no_replace(const Directory& from, std::string_view from_name, const Directory& to,
                                  std::string_view to_name) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto a = safe_fs::platform::component(from_name);
  if (!a) return std::unexpected(a.error());
  auto b = safe_fs::platform::component(to_name);
  if (!b) return std::unexpected(b.error());
  const std::string fn(from_name);
  const std::string tn(to_name);
  // Checking the target and moving the file are one step in the kernel, so no other process can
  // take the name in between.
  if (::renameat2(from.fd(), fn.c_str(), to.fd(), tn.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return std::unexpected(FsError::os(err));
  // No such rename here: a link never replaces either.
  if (::linkat(from.fd(), fn.c_str(), to.fd(), tn.c_str(), 0) != 0)
    return std::unexpected(FsError::os(errno));
  // For a moment the file has both names. If the old one cannot be removed, the new one is taken
  // back.
  if (::unlinkat(from.fd(), fn.c_str(), 0) != 0) {
    // Saved first, because the cleanup call may overwrite errno.
    const int unlink_err = errno;
    (void)::unlinkat(to.fd(), tn.c_str(), 0);
    return std::unexpected(FsError::os(unlink_err));
  }
  return {};
}

FsResult<std::string> publish_first_free(const Directory& from, std::string_view from_name,
                                         const Directory& to, std::uint32_t last,
                                         const std::function<std::string(std::uint32_t)>& name_for) {
  // `last` is included: 0 means a single try, 1 means two.
  for (std::uint32_t n = 0;; ++n) {
    std::string name = name_for(n);
    auto done = publish_no_replace(from, from_name, to, name);
    if (done) return name;
    if (!done.error().is_os(EEXIST) || n == last) return std::unexpected(done.error());
  }
}

}  // namespace virelant::files
