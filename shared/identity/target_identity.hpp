#pragma once
// The Target's permanent identifier, kept in target-identity.json. The agent
// and the desktop both run load_or_create_target_id; whichever comes first
// creates the file and both then read the same value.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/identity/store_error.hpp"

namespace virelant::identity {

struct InstallationIdentity {
  std::uint8_t version = 1;
  std::string target_id;  // UUID version 7, lower-case hyphenated when we make it
};

inline constexpr std::uint8_t kIdentityVersion = 1;
inline constexpr std::string_view kMalformedIdentity = "target identity is malformed";

// The identifier stored in the file. Creates the file (never overwriting
// another process's) when missing, and replaces an identifier of a UUID
// version other than 7 under the lock file. Blocking file work.
std::expected<std::string, StoreError> load_or_create_target_id(const std::filesystem::path& path);

// Replaces the file's content in one step (temporary, flush, rename, flush folder).
std::expected<void, StoreError> atomic_replace_identity(const std::filesystem::path& path,
                                                        const InstallationIdentity& identity);

// Two-space indentation, `version` then `target_id`, no trailing line feed.
std::expected<std::string, StoreError> identity_to_pretty_json(const InstallationIdentity& identity);

// Reads the record; other keys are ignored. Errors are Encoding errors.
std::expected<InstallationIdentity, StoreError> parse_identity(std::string_view text);

// The lock file beside the identity file: extension replaced by "identity.lock".
std::filesystem::path identity_lock_path(const std::filesystem::path& path);

}  // namespace virelant::identity
