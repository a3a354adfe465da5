#pragma once
// The user's private folders, above all the agent's configuration folder:
// whoever can write into it can drop requests there and replace records, so
// each folder made on the way is mode 0700. An existing folder keeps the mode
// its owner gave it.
#include <expected>
#include <filesystem>
#include <system_error>

namespace virelant::store {

// Makes `folder` and its missing parents, each new one 0700. An existing
// folder is left as it is; a path that exists as something other than a
// folder fails with ENOTDIR.
std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder);

// True when `folder` (a link followed) is a folder owned by the effective
// user that neither group nor others may write.
std::expected<bool, std::error_code> is_private_folder(const std::filesystem::path& folder);

}  // namespace virelant::store
