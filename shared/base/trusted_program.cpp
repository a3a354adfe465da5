/*
 * Opens a program by walking its absolute path from the root, looking up each name relative to the
 * descriptor of the folder just checked. Files and folders must pass the owner and mode test
 * before the walk uses them; a link is replaced by the names in its target, which are walked in
 * turn. `dir` is the folder reached so far and `rest` holds the names still to go.
 */
#include "shared/base/trusted_program.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace virelant::base {
namespace {

namespace fs = std::filesystem;
using Kind = ProgramRefused::Kind;

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Looks at owner and write bits alone: 0755 and 0700 pass, 0775 fails on the group bit, and 01777
// fails on the others bit despite being sticky.
bool trusted(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    // Empty pieces are dropped, so "//usr/bin/" gives "usr" and "bin".
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::expected<UniqueFd, ProgramRefused> open_root() {
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!root.valid() || ::fstat(root.get(), &st) != 0)
    return std::unexpected(ProgramRefused{Kind::NotAFile, "/"});
  if (!trusted(st)) return std::unexpected(ProgramRefused{Kind::Untrusted, "/"});
  return root;
}

}  // namespace

std::expected<UniqueFd, ProgramRefused> open_trusted_program(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(ProgramRefused{Kind::NotAFile, path.string()});
  auto dir = open_root();
  if (!dir) return std::unexpected(dir.error());
  std::deque<std::string> rest = components(absolute.string());
  std::string walked;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    walked += "/" + name;
    // With O_PATH, O_NOFOLLOW yields a descriptor of the link itself instead of an error, so fstat
    // and readlinkat below look at the same link.
    UniqueFd entry(::openat(dir->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry.valid() || ::fstat(entry.get(), &st) != 0)
      return std::unexpected(ProgramRefused{Kind::NotAFile, walked});
    if (S_ISLNK(st.st_mode)) {
      // The link lies in a folder already checked, so only its owner's
      // kind could have made it; where it leads is checked like the rest.
      if (++links > kMaxLinks) return std::unexpected(ProgramRefused{Kind::NotAFile, walked});
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
      // readlinkat cuts a long target silently, so a completely filled buffer counts as a failure.
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return std::unexpected(ProgramRefused{Kind::NotAFile, walked});
      target.resize(static_cast<std::size_t>(n));
      auto more = components(target);
      // The target's names go before what is left: `via/prog` with `via` leading to `sticky2`
      // becomes `sticky2`, `prog`. A relative target continues from `dir`, the folder that holds
      // the link.
      rest.insert(rest.begin(), more.begin(), more.end());
      if (target.front() == '/') {
        dir = open_root();
        if (!dir) return std::unexpected(dir.error());
      }
      continue;
    }
    if (!trusted(st)) return std::unexpected(ProgramRefused{Kind::Untrusted, walked});
    if (rest.empty()) {
      if (!S_ISREG(st.st_mode)) return std::unexpected(ProgramRefused{Kind::NotAFile, walked});
      return entry;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ProgramRefused{Kind::NotAFile, walked});
    *dir = std::move(entry);
  }
  // Reached when the names run out without a file, as for "/" itself.
  return std::unexpected(ProgramRefused{Kind::NotAFile, absolute.string()});
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace virelant::base
