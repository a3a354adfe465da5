#pragma once
// Every Files API operation inside one root: opens a root and walks a path
// to a folder, looks up entries, opens files, lists, creates, renames,
// copies, moves and deletes. Never follows a symbolic link below the home
// folder, hides what the visibility policy hides, refuses to change a root
// itself, and builds copies in a scratch folder so that a failed copy leaves
// nothing behind.
//
// A small value: each request copies it and runs it on the blocking pool
// with its own descriptors; nothing is shared or locked.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/core/fixed_text.hpp"
#include "server/files/file_error.hpp"
#include "server/files/safe_fs.hpp"
#include "server/files/safe_path.hpp"

namespace virelant::files {

using safe_fs::platform::Directory;
using safe_fs::platform::OpenFile;
using safe_fs::platform::Scratch;
using safe_fs::platform::Status;
using safe_fs::platform::Timestamp;

template <class T>
using FileResult = std::expected<T, FileDomainError>;

enum class EntryKind : std::uint8_t { File, Directory, Symlink };

std::string_view entry_kind_name(EntryKind kind);

struct FileEntry {
  std::string name;
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::optional<Timestamp> modified;
  // Regular files, folders and links; the operations refuse anything else.
  bool selectable = false;

  // From an entry's own (never followed) status.
  static FileEntry from_stat(const Status& status, std::string name);
  // From an open folder's status (a root's own entry).
  static FileEntry from_metadata(const Status& status, std::string name);
};

struct MutationMeta {
  FileRoot root;
  SafeRelativePath path;

  MutationMeta(FileRoot r, SafeRelativePath p) : root(r), path(std::move(p)) {}
};

struct FileMutationEvent {
  enum class Kind : std::uint8_t { Created, Renamed, Deleted, Moved, Copied };
  Kind kind;
  MutationMeta meta;
  bool is_folder = false;
  std::optional<std::string> new_name;          // created, renamed
  std::optional<SafeRelativePath> destination;  // moved, copied

  // The verb of the handlers' log line: "created folder", "renamed item"…
  FixedText action() const;
};

// The listing order: folders, files, links; then the name in full Unicode
// lower case, byte by byte; then the name itself.
void sort_entries(std::vector<FileEntry>& entries);

// A listing's large buffers are reserved past the C library's largest mmap
// threshold (32 MiB), so that each is a mapping of its own: given back whole
// when it is freed, never left behind in an arena that a heap trim cannot
// shrink. Pages that are never written cost no memory.
inline constexpr std::size_t kOwnMappingBytes = 33u << 20;

// Room for `more` elements; once the buffer passes 1 MiB, it grows into a
// mapping of its own.
template <class Buffer>
void reserve_listing_room(Buffer& buffer, std::size_t more) {
  using Element = typename Buffer::value_type;
  const std::size_t need = buffer.size() + more;
  if (need <= buffer.capacity() || need * sizeof(Element) < (std::size_t{1} << 20)) return;
  buffer.reserve(std::max({need, buffer.capacity() * 2, kOwnMappingBytes / sizeof(Element)}));
}

// One entry of a folder listing. Its name and sort key live in the listing's
// buffers, so that a folder of many entries costs no allocation per entry.
struct ListedEntry {
  std::size_t name_at = 0;   // in FolderListing::names
  std::size_t lower_at = 0;  // in FolderListing::lowers, or in names when the name is its own lower case
  std::uint32_t name_len = 0;
  std::uint32_t lower_len = 0;
  bool lower_in_names = true;
  EntryKind kind = EntryKind::File;
  bool selectable = false;
  std::uint64_t size = 0;
  std::optional<Timestamp> modified;
};

// The visible entries of one folder, in listing order.
struct FolderListing {
  std::string names;   // every kept name, each followed by a NUL
  std::string lowers;  // the lower-cased names that differ from their names
  std::vector<ListedEntry> entries;

  std::string_view name(const ListedEntry& entry) const {
    return {names.data() + entry.name_at, entry.name_len};
  }
  std::string_view lower(const ListedEntry& entry) const {
    const std::string& in = entry.lower_in_names ? names : lowers;
    return {in.data() + entry.lower_at, entry.lower_len};
  }
  // Sorts the entries into the listing order of sort_entries().
  void sort();
};

// Depth at which a copy gives up: the item is depth 0.
inline constexpr std::size_t kMaxCopyDepth = 64;

// How a planned file is opened when its archive is written: never by a
// path that could be redirected, always below a held folder handle.
struct ArchiveSource {
  // Shared by every file of one folder plan (its top folder), or the parent
  // of files selected on their own; in a selection of many folders, the
  // root's folder.
  std::shared_ptr<const Directory> handle;
  // The folders from the handle down to the file's folder.
  std::vector<std::string> components;
  std::string name;

  // The file opened for reading; links refused on the way and at the end.
  FileResult<OpenFile> open() const;
};

// One entry of an archive, in archive order.
struct ArchiveEntryPlan {
  // Folder names from the archive's top down to the item, joined by "/".
  std::string archive_name;
  std::optional<ArchiveSource> source;  // none for a folder
  EntryKind kind = EntryKind::File;     // File or Directory
};

using ArchivePlan = std::vector<ArchiveEntryPlan>;

// Folder levels below the archived folder, and entries in one plan.
inline constexpr std::size_t kMaxArchiveDepth = 63;
inline constexpr std::size_t kMaxArchiveEntries = 200000;
// Folders of a selection whose handles its plan keeps (selected folders and
// the folders of selected files, in request order); the files of any further
// folder are reached from the root's folder when the archive is written, so
// that a selection costs a few descriptors however many folders it names.
inline constexpr std::size_t kMaxHeldSelectionFolders = 16;

// Io "archive traversal limit exceeded".
FileDomainError archive_limit();

// The names that the items of one folder get in an archive, in the same
// order. ZIP readers on Windows take "\" for a separator, so there it
// becomes "_" and the item unpacks as the one file it is; a changed name
// that meets another name of the list gets " (n)" before its extension.
std::vector<std::string> archive_names(std::vector<std::string> names);

class FileService {
 public:
  FileService() = default;
  FileService(std::optional<std::filesystem::path> home, RootVisibilityPolicy visibility)
      : home_(std::move(home)), visibility_(std::move(visibility)) {}
  // The home folder from HOME (none when unset) and the agent's policy.
  static FileService from_env();

  const std::optional<std::filesystem::path>& home() const { return home_; }
  const RootVisibilityPolicy& visibility() const { return visibility_; }

  FileResult<Directory> open_directory(FileRoot root, const SafeRelativePath& path) const;
  // The item's parent folder and the item's name; the root itself is RootImmutable.
  FileResult<std::pair<Directory, std::string>> open_parent(FileRoot root,
                                                            const SafeRelativePath& path) const;
  FileResult<FileEntry> entry_at(FileRoot root, const SafeRelativePath& path) const;
  FileResult<OpenFile> open_file(FileRoot root, const SafeRelativePath& path) const;
  FileResult<void> validate_new_name(std::string_view name) const;

  // The visible entries of a folder, sorted.
  FileResult<std::vector<FileEntry>> list(FileRoot root, const SafeRelativePath& path) const;
  // The same entries, read without a record of their own each.
  FileResult<FolderListing> read_folder(FileRoot root, const SafeRelativePath& path) const;
  FileResult<FileMutationEvent> create_folder(FileRoot root, const SafeRelativePath& path,
                                              std::string_view name) const;
  FileResult<FileMutationEvent> rename_entry(FileRoot root, const SafeRelativePath& path,
                                             std::string_view name) const;
  FileResult<FileMutationEvent> copy_entry(FileRoot root, const SafeRelativePath& source,
                                           const SafeRelativePath& destination) const;
  FileResult<FileMutationEvent> move_entry(FileRoot root, const SafeRelativePath& source,
                                           const SafeRelativePath& destination) const;
  FileResult<FileMutationEvent> delete_entry(FileRoot root, const SafeRelativePath& path) const;
  // Every check of a later copy or move, changing nothing.
  FileResult<void> preflight_transfer_entry(FileRoot root, const SafeRelativePath& source,
                                            const SafeRelativePath& destination, bool is_move) const;
  // The check pass of a bulk delete: the item can be found and is selectable.
  FileResult<void> preflight_delete_entry(FileRoot root, const SafeRelativePath& path) const;

  // The plan of a folder's archive: the folder, then its visible contents
  // depth first (subfolders before files), no links.
  FileResult<ArchivePlan> build_archive_plan(FileRoot root, const SafeRelativePath& path) const;
  // Appends the contents of `folder` (reached from `top` through
  // `components`, `depth` levels below the archived folder, named
  // `archive_name` in the archive) to `plan`.
  FileResult<void> walk_archive(const std::shared_ptr<const Directory>& top, const Directory& folder,
                                const std::vector<std::string>& components, std::size_t depth,
                                const std::string& archive_name, ArchivePlan& plan) const;
  // The plan of a selection, in request order: files at the top level,
  // folders with their whole plans, links left out.
  FileResult<ArchivePlan> build_selection_plan(FileRoot root,
                                               const std::vector<SafeRelativePath>& paths) const;

 private:
  std::optional<std::filesystem::path> home_;
  RootVisibilityPolicy visibility_;
};

// The folder `components` below `from`, never through a link; failures mapped.
FileResult<Directory> open_below(const Directory& from, std::span<const std::string> components);
// lstat of `name` in `folder` as a FileEntry; failures mapped.
FileResult<FileEntry> directory_entry(const Directory& folder, std::string_view name);
// An existing entry of any kind (a link included) is AlreadyExists.
FileResult<void> ensure_new_entry(const Directory& folder, std::string_view name);
// A folder may not go into itself or anything below it.
FileResult<void> reject_descendant(const Directory& parent, std::string_view name,
                                   const Directory& destination, bool is_folder);
// Files are flushed to disk one by one with `flush_files`; otherwise the
// caller flushes the whole tree once it is complete.
FileResult<void> copy_entry_at(const Directory& source_folder, std::string_view source_name,
                               const Directory& destination_folder, std::string_view destination_name,
                               const RootVisibilityPolicy& policy, std::size_t depth,
                               bool flush_files = true);

}  // namespace virelant::files
