#pragma once
// The agent's configuration folder as the desktop channels need it: made
// with its missing parents, each new one private to the user (mode 0700),
// because whoever can write into it can drop requests there.
#include <expected>
#include <filesystem>
#include <system_error>

namespace virelant::direct_access {

// An existing folder is left as it is; a path that exists as something
// else than a folder fails with ENOTDIR.
std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder);

}  // namespace virelant::direct_access
