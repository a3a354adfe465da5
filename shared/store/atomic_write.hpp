#pragma once
// Records on disk: written to a temporary sibling, flushed, then moved into
// place, so a reader sees either the old or the new file, never a mix.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace virelant::store {

struct AtomicOptions {
  // Permissions of the new file (the process umask still applies).
  mode_t mode = 0600;
  // File name of the temporary, in the target's folder. Empty: the default
  // "<stem>.tmp-<pid>-<uuidv7>".
  std::string temp_name;
};

inline constexpr std::size_t kDefaultReadLimit = 16 * 1024 * 1024;

// `path` with its last extension replaced by `extension` ("a/b.json", "lock"
// gives "a/b.lock"); a name without extension gets one added.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// The default temporary sibling: with_extension(path, "tmp-<pid>-<uuidv7>").
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Writes `bytes` to a new temporary (exclusive create), flushes it, renames
// it over `path` and flushes the folder. On a failure before the rename the
// temporary is removed and `path` is untouched. A failure to flush the folder
// after the rename is still reported, although `path` already holds the bytes.
std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& path, std::string_view bytes,
                                                    const AtomicOptions& opts = {});

// Writes a flushed temporary and hard-links it to `path`, which never
// overwrites: true when this call created `path`, false when it existed.
// The temporary is removed in every case.
std::expected<bool, std::error_code> create_if_absent(const std::filesystem::path& path,
                                                      std::string_view bytes, const AtomicOptions& opts = {});

// The whole file; a file larger than max_bytes is an error (EFBIG).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = kDefaultReadLimit);
// The rest of an open file, for callers that open and check it themselves;
// the same limit.
std::expected<std::string, std::error_code> read_fd(int fd, std::size_t max_bytes = kDefaultReadLimit);

// Flushes the folder that holds `path`; nothing when `path` has no folder part.
std::expected<void, std::error_code> sync_parent_folder(const std::filesystem::path& path);

}  // namespace virelant::store
