#pragma once
// The download-folder permission store that the agent and the desktop share:
// the owner's choice, granted folders and the one Viewer replacement request,
// in one JSON file beside an older, read-only selection file. Both programs
// change it only under its lock file and replace it atomically.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/flock_fd.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::download_permissions {

// The largest permission or selection file accepted, and the most grants.
inline constexpr std::size_t kMaxFileBytes = 262'144;
inline constexpr std::size_t kMaxGrants = 64;

using Components = std::vector<std::string>;

// Whole seconds and nanoseconds since the Unix epoch.
struct SystemTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<SystemTime> created;  // birth time, when the file system has one

  // From a folder's status; `birth` is the creation time when known.
  static DirectoryIdentity from_metadata(const struct stat& st, std::optional<SystemTime> birth);
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

struct Grant {
  base::Uuid id;
  Components path;
  DirectoryIdentity identity;
};

enum class Location { VireLant, Downloads, Documents, Desktop, Other };
std::string_view location_text(Location location);
std::optional<Location> parse_location(std::string_view text);
std::string_view location_label(Location location);

struct SubfolderTarget {
  Components path;
  DirectoryIdentity identity;
};

struct RequestTarget {
  std::variant<Location, SubfolderTarget> value;
  std::string label() const;
};

enum class RequestState { Pending, Denied };

struct AccessRequest {
  base::Uuid id;
  RequestTarget target;
  RequestState state = RequestState::Pending;
  SystemTime created;
};

struct ActiveRevoked {};
using ActiveOverride = std::variant<ActiveRevoked, Grant>;

struct Selection {
  base::Uuid revision;
  Components root;
  Components path;
  DirectoryIdentity root_identity;
  DirectoryIdentity folder_identity;
  std::optional<base::Uuid> grant_id;
};

struct EffectiveSource {
  enum class Kind { Grant, Legacy, Fallback, Revoked };
  Kind kind = Kind::Revoked;
  const Grant* grant = nullptr;          // Kind::Grant
  const Selection* selection = nullptr;  // Kind::Legacy
  Components fallback;                   // Kind::Fallback
};

struct Permissions {
  std::optional<ActiveOverride> active;
  std::optional<AccessRequest> replacement;
  std::vector<Grant> grants;
  bool builtin_revoked = false;
  bool legacy_revoked = false;
  // In memory only: the older selection, read while `active` is absent.
  std::optional<Selection> selection;

  EffectiveSource effective(const std::optional<Components>& fallback) const;
};

// The folder that serves while nothing is recorded: the override folder
// (VIRELANT_DOWNLOAD_DIR set; none when unacceptable) or else the built-in
// one, none once that folder's revoked flag is set. Both programs decide it
// here, so the owner sees the folder the agent serves.
std::optional<Components> fallback_folder(const Permissions& record, bool override_set,
                                          const std::optional<Components>& builtin,
                                          const std::optional<Components>& override_root);

bool allowed_name(std::string_view component);
bool allowed_root(const Components& components);

// The record as the file holds it (compact, five keys in order), and its
// strict reading. Errors of parse are invalid data.
std::string serialize(const Permissions& record);
std::expected<Permissions, std::error_code> parse_permissions(std::string_view text);
std::expected<Selection, std::error_code> parse_selection(std::string_view text);
nlohmann::ordered_json identity_json(const DirectoryIdentity& identity);

// The two components of the built-in folder: "Virelant" and "downloads" or
// "Downloads", by an older selection of either, else by what the product
// folder in `home` holds.
Components builtin_path(const std::optional<std::filesystem::path>& home, const Permissions* record);

// The components of `folder` below the `home` folder, when they pass
// allowed_root; none for a relative home or a folder outside it.
std::optional<Components> relative_root(std::string_view home, std::string_view folder);

enum class LockKind { Exclusive, Shared };

// An owned open file; closing it releases any lock taken through it.
using FileHandle = base::UniqueFd;

// The open, locked lock file; the lock lasts until it is let go.
using StoreLock = base::FlockFd;

class PermissionStore {
 public:
  // The store of the older selection file `source`; touches nothing.
  static PermissionStore for_source(const std::filesystem::path& source);

  const std::filesystem::path& source() const { return source_; }
  const std::filesystem::path& permissions() const { return permissions_; }
  const std::filesystem::path& lock_path() const { return lock_; }

  // Never waits: a conflicting holder gives std::errc::operation_would_block.
  std::expected<StoreLock, std::error_code> lock(LockKind kind) const;
  // The caller holds a lock (or accepts an unlocked read of a whole file).
  std::expected<Permissions, std::error_code> read() const;
  // The caller holds the exclusive lock.
  std::expected<void, std::error_code> write(const Permissions& record) const;

 private:
  std::filesystem::path source_;
  std::filesystem::path permissions_;
  std::filesystem::path lock_;
};

}  // namespace virelant::download_permissions
