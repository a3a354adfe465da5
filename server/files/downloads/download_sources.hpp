#pragma once
// Which folder is the download folder right now, opened without following
// links, with its revision: a 16-byte value that changes whenever the folder
// behind the download folder changes. Built once at start; every call reads
// the permission store again, so the owner's changes apply at once. All of
// it blocks and runs on the blocking pool.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/files/downloads/download_error.hpp"
#include "server/files/safe_fs.hpp"
#include "shared/base/uuid.hpp"
#include "shared/downloads/download_permissions.hpp"

namespace virelant::downloads {

using download_permissions::Components;
using download_permissions::DirectoryIdentity;
using download_permissions::Permissions;
using download_permissions::PermissionStore;
using files::FsError;
using files::safe_fs::platform::Directory;

// The download folder chosen for one request.
struct ActiveFolder {
  Components root;  // relative to the home folder
  Components path;  // below root; empty unless an older selection serves
  std::optional<DirectoryIdentity> root_identity;
  DirectoryIdentity folder_identity;
  base::Uuid revision;  // the recorded one; used only with root_identity

  // "~/" and the components of root and path joined with "/".
  std::string label() const;
  // root followed by path.
  Components full_path() const;
};

struct OpenFolder {
  Directory dir;
  base::Uuid revision;
};

class DownloadSources {
 public:
  DownloadSources(PermissionStore store, std::optional<std::filesystem::path> home,
                  std::optional<Components> override_root, Components builtin, bool builtin_enabled);

  // From HOME, VIRELANT_DOWNLOAD_DIR and the agent configuration folder;
  // creates the built-in folder when it serves. Never fails.
  static DownloadSources from_env(std::string_view target_id, const std::filesystem::path& config_dir);

  const PermissionStore& store() const { return store_; }
  const std::optional<std::filesystem::path>& home() const { return home_; }
  const Components& builtin() const { return builtin_; }

  std::expected<ActiveFolder, DownloadError> active(const Permissions& record) const;
  std::expected<OpenFolder, DownloadError> open_active(const ActiveFolder& folder) const;
  // Reads the permission file without the lock; SOURCE_CHANGED when the
  // current revision is not `expected`.
  std::expected<OpenFolder, DownloadError> open_revision(const base::Uuid& expected) const;

  // Steps from `start` through `components`, staying on its device and below
  // it; a refused name or another device is EACCES.
  static std::expected<Directory, FsError> descend(const Directory& start, const Components& components);

 private:
  std::expected<Directory, FsError> open_home() const;
  // Creates or opens the built-in folder; failures are left for the routes.
  void create_builtin() const;

  PermissionStore store_;
  std::optional<std::filesystem::path> home_;
  std::optional<Components> override_root_;
  Components builtin_;
  bool builtin_enabled_;
};

// The folder's identity from its own status: device, inode, birth time.
std::expected<DirectoryIdentity, FsError> directory_identity(const Directory& dir);

// The revision of a folder without a recorded one: the first 16 bytes of the
// SHA-256 of "[" root-array "," identity-object "]".
base::Uuid computed_revision(const Components& root, const DirectoryIdentity& identity);

// "~/" followed by the components joined with "/".
std::string home_label(const Components& components);

}  // namespace virelant::downloads
