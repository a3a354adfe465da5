/*
 * Picks the folder under the home folder that serves downloads and opens it one component at a
 * time. from_env settles the home, the override and the built-in path once; for a request,
 * active() turns a permission record into a folder, and open_active() opens it, compares
 * identities and settles the revision. open_revision() runs that chain on a freshly read record
 * and refuses a revision other than the caller's. The methods are const, so results differ between
 * calls only through the record and the file system.
 */
#include "server/files/downloads/download_sources.hpp"

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "server/files/safe_path.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/sha256.hpp"

namespace virelant::downloads {
namespace {

namespace fs = std::filesystem;
using download_permissions::allowed_name;
using download_permissions::EffectiveSource;
using download_permissions::SystemTime;

// The raw value: a set variable counts even when it is not UTF-8.
std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later setenv may invalidate the pointer.
  return std::string(value);
}

bool valid_relative(const Components& components) {
  return files::SafeRelativePath::create(std::span<const std::string>(components)).has_value();
}

// A folder whose status cannot be read counts as a mismatch, so the caller refuses it.
bool has_identity(const Directory& dir, const DirectoryIdentity& expected) {
  auto identity = directory_identity(dir);
  return identity && *identity == expected;
}

}  // namespace

std::string home_label(const Components& components) {
  std::string out = "~/";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out += '/';
    out += components[i];
  }
  return out;
}

std::string ActiveFolder::label() const { return home_label(full_path()); }

Components ActiveFolder::full_path() const {
  Components out = root;
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

std::expected<DirectoryIdentity, FsError> directory_identity(const Directory& dir) {
  auto status = dir.status();
  if (!status) return std::unexpected(status.error());
  // The device number as stat() gives it, so that identities recorded by
  // the desktop from a folder's status compare equal.
  const auto major = static_cast<unsigned>(status->device >> 32);
  // The device value holds the major number in its upper 32 bits and the minor in the lower:
  // 0x0000000800000001 splits into 8 and 1, which makedev packs again in the system's own layout.
  const auto minor = static_cast<unsigned>(status->device & 0xffff'ffffu);
  DirectoryIdentity identity{static_cast<std::uint64_t>(makedev(major, minor)), status->inode, std::nullopt};
  // A birth time before 1970 has no written form; it counts as unknown.
  if (status->created && status->created->secs >= 0) {
    identity.created = SystemTime{static_cast<std::uint64_t>(status->created->secs), status->created->nanos};
  }
  return identity;
}

base::Uuid computed_revision(const Components& root, const DirectoryIdentity& identity) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict) inside the standard
  // library when a literal is prepended to a temporary string with operator+.
  std::string text = "[";
  // dump() without an indent writes no spaces, so the root Docs gives [["Docs"],{...}]. Any change
  // to this text, even a blank, changes the revision of each folder without a recorded one.
  text += nlohmann::json(root).dump();
  text += ',';
  text += download_permissions::identity_json(identity).dump();
  text += ']';
  const auto digest = base::sha256(text);
  base::Uuid out;
  std::copy_n(digest.begin(), out.bytes.size(), out.bytes.begin());
  return out;
}

DownloadSources::DownloadSources(PermissionStore store, std::optional<fs::path> home,
                                 std::optional<Components> override_root, Components builtin,
                                 bool builtin_enabled)
    : store_(std::move(store)),
      home_(std::move(home)),
      override_root_(std::move(override_root)),
      builtin_(std::move(builtin)),
      builtin_enabled_(builtin_enabled) {}

DownloadSources DownloadSources::from_env(std::string_view target_id, const fs::path& config_dir) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const auto home_raw = env_raw("HOME");
  const auto dir_raw = base::read(base::setting::download_dir);
  // A variable that is set switches the built-in folder off even when its value is refused below,
  // so a mistyped path ends in no folder and not in the built-in one.
  const bool builtin_enabled = !dir_raw;
  auto store =
      PermissionStore::for_source(config_dir / ("download-source-" + std::string(target_id) + ".json"));

  // A set but unacceptable variable leaves no fallback at all.
  std::optional<Components> override_root;
  if (home_raw && dir_raw) {
    // Measured against HOME as written; the canonical form taken below is the one that gets
    // opened.
    override_root = download_permissions::relative_root(*home_raw, *dir_raw);
    if (override_root && !valid_relative(*override_root)) override_root.reset();
  }
  std::optional<fs::path> home;
  if (home_raw) {
    std::error_code ec;
    // With the error code a missing home does not throw. home then stays empty and each later open
    // fails with ENOENT.
    auto canonical = fs::canonical(*home_raw, ec);
    if (!ec) home = std::move(canonical);
  }
  // Read before the store is moved into the object. When the read fails, the built-in path is
  // still worked out, but no folder is created.
  auto record = store.read();
  Components builtin = download_permissions::builtin_path(home, record ? &*record : nullptr);
  DownloadSources sources(std::move(store), home, std::move(override_root), std::move(builtin),
                          builtin_enabled);

  if (builtin_enabled && record) {
    auto serving = sources.active(*record);
    // A grant brings its identity and must find that very folder, so nothing is created for it.
    // Without an identity the folder is served by its path and may be made here.
    if (serving && !serving->root_identity) {
      // Errors are ignored: start-up never fails over the download folder.
      sources.create_builtin();
    }
  }
  return sources;
}

void DownloadSources::create_builtin() const {
  auto home_dir = open_home();
  if (!home_dir) return;
  // builtin_ must hold at least two components: the product folder and the folder inside it.
  auto product = home_dir->ensure_child(builtin_[0]);
  if (!product) return;
  auto home_status = home_dir->status();
  auto product_status = product->status();
  // Never create inside another volume mounted (or linked) in its place.
  if (home_status && product_status && home_status->device == product_status->device) {
    (void)product->ensure_child(builtin_[1]);
  }
}

std::expected<Directory, FsError> DownloadSources::open_home() const {
  if (!home_) return std::unexpected(FsError::os(ENOENT));
  return Directory::open_absolute(home_->string());
}

// Only chooses and checks names. Whether the folder exists, or is reached through a link, shows
// first in open_active().
std::expected<ActiveFolder, DownloadError> DownloadSources::active(const Permissions& record) const {
  const EffectiveSource source = record.effective(
      download_permissions::fallback_folder(record, !builtin_enabled_, builtin_, override_root_));
  ActiveFolder out;
  switch (source.kind) {
    case EffectiveSource::Kind::Grant:
      out.root = source.grant->path;
      out.root_identity = source.grant->identity;
      // A grant names a single folder, so path stays empty, root and final folder are the same,
      // and one identity answers both checks in open_active().
      out.folder_identity = source.grant->identity;
      out.revision = source.grant->id;
      break;
    case EffectiveSource::Kind::Legacy:
      out.root = source.selection->root;
      out.path = source.selection->path;
      out.root_identity = source.selection->root_identity;
      out.folder_identity = source.selection->folder_identity;
      out.revision = source.selection->revision;
      break;
    case EffectiveSource::Kind::Fallback:
      out.root = source.fallback;
      // root_identity stays empty, which tells open_active() to compute the revision from the
      // opened folder.
      break;
    case EffectiveSource::Kind::Revoked:
      return std::unexpected(DownloadError::SourceRevoked);
  }
  if (!valid_relative(out.root) || !valid_relative(out.path))
    return std::unexpected(DownloadError::InvalidPath);
  return out;
}

std::expected<OpenFolder, DownloadError> DownloadSources::open_active(const ActiveFolder& folder) const {
  constexpr auto unavailable = DownloadError::SourceUnavailable;
  auto home_dir = open_home();
  if (!home_dir) return std::unexpected(unavailable);
  auto root_dir = descend(*home_dir, folder.root);
  if (!root_dir) return std::unexpected(unavailable);
  // The second walk starts at the root, so its device and ancestor checks hold against the root
  // and not just the home folder. With an empty path it returns the root itself.
  auto final_dir = descend(*root_dir, folder.path);
  if (!final_dir) return std::unexpected(unavailable);
  // The right path is not enough: a folder deleted and made again there has another identity. Both
  // levels are compared, since either can be replaced on its own.
  if (folder.root_identity) {
    if (!has_identity(*root_dir, *folder.root_identity) ||
        !has_identity(*final_dir, folder.folder_identity)) {
      return std::unexpected(unavailable);
    }
    return OpenFolder{std::move(*final_dir), folder.revision};
  }
  auto identity = directory_identity(*final_dir);
  if (!identity) return std::unexpected(unavailable);
  return OpenFolder{std::move(*final_dir), computed_revision(folder.root, *identity)};
}

std::expected<OpenFolder, DownloadError> DownloadSources::open_revision(const base::Uuid& expected) const {
  auto record = store_.read();
  // An unreadable record is an error and never falls back to the built-in folder, because it might
  // hold a revocation.
  if (!record) return std::unexpected(DownloadError::IoError);
  auto folder = active(*record);
  if (!folder) return std::unexpected(folder.error());
  auto opened = open_active(*folder);
  if (!opened) return std::unexpected(opened.error());
  // Compared only after opening, since a folder without a recorded revision gets one from its
  // opened directory.
  if (opened->revision != expected) return std::unexpected(DownloadError::SourceChanged);
  return opened;
}

std::expected<Directory, FsError> DownloadSources::descend(const Directory& start,
                                                           const Components& components) {
  const auto denied = FsError::os(EACCES);
  // All names are checked before the first open, so a refused last component leaves the earlier
  // ones untouched.
  for (const auto& component : components) {
    if (!allowed_name(component)) return std::unexpected(denied);
  }
  auto start_status = start.status();
  if (!start_status) return std::unexpected(start_status.error());
  // Works on a clone because the caller keeps start; with no components this clone is the result.
  auto current = start.try_clone();
  if (!current) return std::unexpected(current.error());
  for (const auto& component : components) {
    auto next = current->child(component);
    if (!next) return std::unexpected(next.error());
    auto status = next->status();
    if (!status) return std::unexpected(status.error());
    // Refuses a volume mounted anywhere along the way, even one that a folder on the first device
    // would follow.
    if (status->device != start_status->device) return std::unexpected(denied);
    current = std::move(next);
  }
  // Another process can move a folder between two steps, so the end point is checked again to lie
  // below start. An empty list ends at start itself, which has to pass.
  auto below = current->has_ancestor(start);
  if (!below) return std::unexpected(below.error());
  if (!*below) return std::unexpected(denied);
  return current;
}

}  // namespace virelant::downloads
