#pragma once
// A program that may run with our rights: the file and every folder on the
// way to it, through any links, are owned by root or by our user and
// writable by nobody else; a sticky folder that anyone may write, such as
// /tmp, does not qualify either. Each step holds a descriptor of what it
// checked, and the program runs from the last one, so a name swapped after
// the check cannot change what runs. The agent checks its overlay program
// so, the desktop the broker it registers, the broker its own file.
#include <expected>
#include <filesystem>
#include <string>

#include "shared/base/unique_fd.hpp"

namespace virelant::base {

struct ProgramRefused {
  enum class Kind {
    NotAFile,   // missing, not a regular file, or a folder on the way is not one
    Untrusted,  // the file or a folder on the way may be changed by someone else
  };
  Kind kind = Kind::NotAFile;
  // The first entry that failed, for the log.
  std::string where;
};

// An O_PATH descriptor of the program at `path` (taken from the current
// folder when relative).
std::expected<base::UniqueFd, ProgramRefused> open_trusted_program(const std::filesystem::path& path);

// The name that runs the file behind `fd` in a child that inherits it.
std::string descriptor_path(int fd);

}  // namespace virelant::base
