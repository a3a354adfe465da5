/*
 * Writes whole files so that a reader sees either the old contents or the new, and reads files up
 * to a size limit. A write goes to a temporary in the target's folder, is flushed, and then takes
 * the final name by rename (atomic_replace) or by hard link (create_if_absent). The folder is
 * flushed last so that the new name itself survives a crash. Errors travel back as the system's
 * error codes.
 */
#include "shared/store/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/base/serving_thread.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::store {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A path ending in a slash has an empty file name, and "." or ".." names a folder; none of them
// can be the target of a rename.
bool has_usable_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

using Fd = base::UniqueFd;

// write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
// remaining 6. An interrupted call is repeated.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Both branches stay in the target's folder, as rename and link do not work across file systems.
std::filesystem::path temp_path_for(const std::filesystem::path& path, const AtomicOptions& opts) {
  if (opts.temp_name.empty()) return temp_sibling(path);
  return path.parent_path() / opts.temp_name;
}

// Creates `tmp` exclusively, writes and flushes it. On failure the file is
// removed (only when this call created it).
std::error_code write_temp(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode) {
  // O_EXCL refuses a name that already exists. Returning right here matters, since the unlink
  // further down would otherwise delete a file that belongs to someone else. The umask may still
  // take bits away from `mode`.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return last_error();
  std::error_code ec = write_all(fd.get(), bytes);
  if (!ec) {
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) {
        ec = last_error();
        break;
      }
    }
  }
  // close can report a late write error, so its result counts, but it must not hide an earlier
  // one.
  const std::error_code closed = fd.close() == 0 ? std::error_code{} : last_error();
  if (!ec) ec = closed;
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

}  // namespace

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::filesystem::path(std::string(extension)));
  return out;
}

// The last extension is replaced, not extended: /x/probe.json becomes /x/probe.tmp-<pid>-<uuid>.
// parse_store_temporary recognises this pattern, so the two have to change together.
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  return with_extension(path, "tmp-" + std::to_string(::getpid()) + "-" + base::uuid_v7());
}

std::expected<void, std::error_code> sync_parent_folder(const std::filesystem::path& path) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const std::filesystem::path dir = path.parent_path();
  // A bare name such as probe.json has an empty parent path, which open would refuse.
  if (dir.empty()) return {};
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (fd.close() != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& path, std::string_view bytes,
                                                    const AtomicOptions& opts) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  if (!has_usable_name(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::filesystem::path tmp = temp_path_for(path, opts);
  if (auto ec = write_temp(tmp, bytes, opts.mode)) return std::unexpected(ec);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The code is saved before the unlink, which may overwrite errno.
    const std::error_code ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  // If only this flush fails, the caller gets an error although the new contents are already in
  // place.
  return sync_parent_folder(path);
}

std::expected<bool, std::error_code> create_if_absent(const std::filesystem::path& path,
                                                      std::string_view bytes, const AtomicOptions& opts) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  if (!has_usable_name(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::filesystem::path tmp = temp_path_for(path, opts);
  if (auto ec = write_temp(tmp, bytes, opts.mode)) return std::unexpected(ec);
  // link fails with EEXIST where rename would overwrite, so of several writers racing for the name
  // exactly one gets true. The temporary is just a second name for the same file and goes in
  // either case.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const std::error_code link_error = linked == 0 ? std::error_code{} : last_error();
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // An existing file is an answer, not an error, and its contents stay as they were.
    if (link_error == std::errc::file_exists) return false;
    return std::unexpected(link_error);
  }
  if (auto synced = sync_parent_folder(path); !synced) return std::unexpected(synced.error());
  return true;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  // O_NOCTTY keeps a terminal device at the path from becoming the controlling terminal.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  return read_fd(fd.get(), max_bytes);
}

// Reads from the descriptor's current position to the end and leaves it open for the caller.
std::expected<std::string, std::error_code> read_fd(int fd, std::size_t max_bytes) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  std::string out;
  // The size only allows an early refusal and a single allocation. Pipes and some special files
  // report no useful size, so they go straight to the loop.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto hint = static_cast<std::size_t>(st.st_size);
    if (hint > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    out.reserve(hint);
  }
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    // The limit is checked again because a file can grow after fstat. With a limit of 10 and 8
    // bytes held, 2 more fit and 3 fail; no partial text is returned.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace virelant::store
