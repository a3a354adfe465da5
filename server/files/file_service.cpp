/*
 * Looks up, lists, opens and changes entries below a root by walking from the home folder through
 * open Directory handles, one component at a time. Paths are checked against the visibility policy
 * before the walk begins. The changing operations find the parent folder and the item first and
 * then act on those handles with plain names, so they do not resolve a path a second time. A copy
 * is built in a scratch folder inside the destination and renamed into place at the end, so a
 * partly copied item never appears under its final name.
 */
#include "server/files/file_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "server/files/unicode_case.hpp"
#include "shared/base/serving_thread.hpp"

namespace virelant::files {
namespace {

using safe_fs::platform::FsResult;
using safe_fs::platform::UniqueFd;

// Used where an operation on a name failed, so that ELOOP, EEXIST and ENOTDIR get kinds of their
// own. plain() is for work on open handles and for realpath: an ELOOP from realpath stays an I/O
// error with 500, while one from opening a child is SymlinkEscapes with 403.
FileDomainError mapped(const FsError& e) { return domain_io(e); }
FileDomainError plain(const FsError& e) { return from_fs_error(e); }

// The refusal for entries that are neither regular file, folder nor link, such as FIFOs and
// sockets; it answers 400.
FileDomainError unsupported() { return FileDomainError::invalid_path("unsupported filesystem entry"); }

// Copies every byte, in the kernel where it can.
FsResult<void> copy_bytes(int from, int to) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  bool kernel_copy = true;
  while (kernel_copy) {
    // Null offsets make the kernel advance both file positions itself. It may copy less than the 1
    // GiB asked for, so the loop goes on until a call returns 0.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These codes mean that the kernel cannot copy between these two files. The positions stand
    // after the last bytes copied, so the loop below carries on from there and need not start
    // over.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
      kernel_copy = false;
      break;
    }
    return std::unexpected(FsError::os(errno));
  }
  // The buffer is 1 MiB, which is why it lives on the heap and not on the stack of a worker
  // thread.
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsError::os(errno));
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      // A write may take only part of the buffer: with 1000 bytes read and 600 written, the next
      // round writes the remaining 400 from offset 600.
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(FsError::os(errno));
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

// A failure after create_file leaves an unfinished target behind. copy_entry relies on its scratch
// folder to remove it, and another caller would have to clean up itself.
FileResult<void> copy_file_at(const Directory& source_folder, std::string_view source_name,
                              const Directory& destination_folder, std::string_view destination_name,
                              bool flush) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto source = source_folder.open_file(source_name);
  if (!source) return std::unexpected(mapped(source.error()));
  auto target = destination_folder.create_file(destination_name);
  if (!target) return std::unexpected(mapped(target.error()));
  if (auto copied = copy_bytes(source->fd.get(), target->get()); !copied) {
    return std::unexpected(plain(copied.error()));
  }
  struct stat st {};
  if (::fstat(source->fd.get(), &st) != 0) return std::unexpected(plain(FsError::os(errno)));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644. It comes after the copy because writing to a file can clear setuid and setgid.
  if (::fchmod(target->get(), st.st_mode & 07777) != 0) return std::unexpected(plain(FsError::os(errno)));
  // Last, so that the flush covers the contents and the mode.
  if (flush && ::fsync(target->get()) != 0) return std::unexpected(plain(FsError::os(errno)));
  return {};
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
      return "file";
    case EntryKind::Directory:
      return "directory";
    case EntryKind::Symlink:
      return "symlink";
  }
  return "file";
}

// Whatever is neither folder nor link gets the kind File, even a socket or a device. Only
// selectable tells those from regular files, so callers must check it before they read or copy.
FileEntry FileEntry::from_stat(const Status& status, std::string name) {
  FileEntry e;
  e.name = std::move(name);
  if (status.is_directory()) {
    e.kind = EntryKind::Directory;
  } else if (status.is_symlink()) {
    e.kind = EntryKind::Symlink;
  } else {
    e.kind = EntryKind::File;
  }
  // A folder's own size on disk says nothing about its contents, so it is given as 0.
  e.size = e.kind == EntryKind::Directory ? 0 : status.size;
  e.modified = status.modified;
  e.selectable = status.is_regular() || status.is_directory() || status.is_symlink();
  return e;
}

FileEntry FileEntry::from_metadata(const Status& status, std::string name) {
  return from_stat(status, std::move(name));
}

FixedText FileMutationEvent::action() const {
  switch (kind) {
    case Kind::Created:
      return "created folder";
    case Kind::Renamed:
      // Both arms are wrapped because two literals of different lengths would decay to plain
      // pointers in a bare conditional.
      return is_folder ? logging::Words("renamed folder") : logging::Words("renamed item");
    case Kind::Deleted:
      return is_folder ? logging::Words("deleted folder") : logging::Words("deleted item");
    case Kind::Moved:
      return is_folder ? logging::Words("moved folder") : logging::Words("moved item");
    case Kind::Copied:
      return is_folder ? logging::Words("copied folder") : logging::Words("copied item");
  }
  return "changed item";
}

// A missing HOME is not an error here: the service is still built, and open_directory answers
// UnknownRoot.
FileService FileService::from_env() {
  std::optional<std::filesystem::path> home;
  if (const char* value = std::getenv("HOME")) home = std::filesystem::path(value);
  return FileService(std::move(home), RootVisibilityPolicy{});
}

// Names are checked before the home folder, so an excluded component gives NotVisible whether or
// not anything exists there.
FileResult<Directory> FileService::open_directory(FileRoot root, const SafeRelativePath& path) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  for (const auto& c : path.components()) {
    if (visibility_.is_excluded(c)) return std::unexpected(FileDomainError::Kind::NotVisible);
  }
  if (!home_) return std::unexpected(FileDomainError::Kind::UnknownRoot);
  // Links in the home folder's own path are resolved here, afresh on every call.
  char resolved[PATH_MAX];
  if (::realpath(home_->c_str(), resolved) == nullptr) return std::unexpected(plain(FsError::os(errno)));
  // realpath has removed the links from this path, so the walk starts from the folder's real
  // location.
  auto folder = Directory::open_absolute(resolved);
  if (!folder) return std::unexpected(mapped(folder.error()));
  // An empty folder name means that the root is the home folder itself; otherwise the root is one
  // level below it.
  if (!root.folder().empty()) {
    auto next = folder->child(root.folder());
    if (!next) return std::unexpected(mapped(next.error()));
    folder = std::move(next);
  }
  if (path.empty()) return std::move(*folder);
  return open_below(*folder, path.components());
}

// Opens each component relative to the folder opened just before: for a, b, c it calls child("a")
// on `from`, then child("b") and child("c") on the results. With no components it returns a clone,
// since the caller keeps `from` and needs a handle of its own.
FileResult<Directory> open_below(const Directory& from, std::span<const std::string> components) {
  if (components.empty()) {
    auto same = from.try_clone();
    if (!same) return std::unexpected(plain(same.error()));
    return std::move(*same);
  }
  auto folder = from.child(components.front());
  if (!folder) return std::unexpected(mapped(folder.error()));
  for (const auto& c : components.subspan(1)) {
    auto next = folder->child(c);
    if (!next) return std::unexpected(mapped(next.error()));
    folder = std::move(next);
  }
  return std::move(*folder);
}

// Returns the open parent and the last name without looking at the item, which need not exist. The
// root has no parent within reach, hence RootImmutable for an empty path.
FileResult<std::pair<Directory, std::string>> FileService::open_parent(FileRoot root,
                                                                       const SafeRelativePath& path) const {
  if (path.empty()) return std::unexpected(FileDomainError::Kind::RootImmutable);
  // open_directory below sees only the parent's components, so the last name would go unchecked
  // without this loop.
  for (const auto& c : path.components()) {
    if (visibility_.is_excluded(c)) return std::unexpected(FileDomainError::Kind::NotVisible);
  }
  const auto& all = path.components();
  // The path is not empty here, so the subtraction cannot wrap. For a/b/c this gives a/b as the
  // parent and c as the name; for a single component the parent path is empty and opens the root.
  auto parent_path = SafeRelativePath::create(std::span<const std::string>(all.data(), all.size() - 1));
  if (!parent_path) return std::unexpected(FileDomainError::invalid_path(parent_path.error()));
  auto parent = open_directory(root, *parent_path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return std::pair<Directory, std::string>(std::move(*parent), all.back());
}

FileResult<FileEntry> directory_entry(const Directory& folder, std::string_view name) {
  auto st = folder.lstat(name);
  if (!st) return std::unexpected(mapped(st.error()));
  return FileEntry::from_stat(*st, std::string(name));
}

// The root cannot be looked up through a parent, so its entry comes from the open folder's own
// status and bears the root's label as its name.
FileResult<FileEntry> FileService::entry_at(FileRoot root, const SafeRelativePath& path) const {
  if (path.empty()) {
    auto folder = open_directory(root, path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto st = folder->status();
    if (!st) return std::unexpected(plain(st.error()));
    return FileEntry::from_metadata(*st, std::string(root.label()));
  }
  auto parent = open_parent(root, path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return directory_entry(parent->first, parent->second);
}

FileResult<OpenFile> FileService::open_file(FileRoot root, const SafeRelativePath& path) const {
  auto parent = open_parent(root, path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto file = parent->first.open_file(parent->second);
  if (!file) {
    const auto& e = file.error();
    // Depends on the exact text of the file layer's refusal. If that text changed, the error would
    // fall through to mapped() and the client would get a 500 instead of a 400.
    if (e.category == FsError::Category::InvalidInput && e.message == "not a regular file") {
      return std::unexpected(FileDomainError::invalid_path("not a regular file"));
    }
    return std::unexpected(mapped(e));
  }
  return std::move(*file);
}

// Syntax comes before policy, so a malformed name is reported as an invalid path. Whether the name
// is already taken is left to the callers.
FileResult<void> FileService::validate_new_name(std::string_view name) const {
  auto single = SafeRelativePath::create(name);
  if (!single) return std::unexpected(FileDomainError::invalid_path(single.error()));
  if (visibility_.is_excluded(name)) return std::unexpected(FileDomainError::Kind::NotVisible);
  return {};
}

// Packs all names into shared text buffers and lets entries refer to them by offset and length.
// Offsets stay valid when a buffer grows and moves, which pointers or views would not.
FileResult<FolderListing> FileService::read_folder(FileRoot root, const SafeRelativePath& path) const {
  auto folder = open_directory(root, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const UnicodeLowerCaser caser;
  FolderListing listing;
  // The visitor returns nothing and so cannot stop the walk. The first real failure is kept here,
  // later names are skipped, and the error is returned once the walk is over.
  std::optional<FileDomainError> failure;
  auto visit = [&](std::string_view name) {
    if (failure || visibility_.is_excluded(name)) return;
    // Passes a bare pointer without a length, so the names handed to this visitor must be
    // null-terminated.
    auto st = folder->lstat_listed(name.data());
    if (!st) {
      const auto& e = st.error();
      // Gone or out of reach since the folder was read: left out.
      if (e.is_os(ENOENT) || e.is_os(EACCES) || e.is_os(EPERM)) return;
      failure = mapped(e);
      return;
    }
    // Only kind, size, time and selectable are needed from here, so the name stays empty and no
    // string is built for it.
    const FileEntry kind = FileEntry::from_stat(*st, {});
    reserve_listing_room(listing.names, name.size() + 1);
    reserve_listing_room(listing.entries, 1);
    ListedEntry entry;
    // Taken before the append, so it marks where the name starts. If names already holds "a" and
    // its terminator, the next name starts at 2.
    entry.name_at = listing.names.size();
    entry.name_len = static_cast<std::uint32_t>(name.size());
    listing.names.append(name);
    // The terminator is not part of name_len, but takes up the one extra byte reserved above.
    listing.names.push_back('\0');
    // True when lower-casing cannot change the name: no ASCII capital and no byte outside ASCII.
    // Then "notes.txt" serves as its own lower-case form and needs no second copy, while
    // "Notes.txt" or any accented name goes through the caser.
    const bool own_lower = std::none_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    });
    if (own_lower) {
      entry.lower_at = entry.name_at;
      entry.lower_len = entry.name_len;
    } else {
      // From here lower_at counts into listing.lowers and not into listing.names; this flag tells
      // the two apart.
      entry.lower_in_names = false;
      // Full lower-casing may lengthen a name, at most threefold.
      reserve_listing_room(listing.lowers, 3 * name.size() + 16);
      entry.lower_at = listing.lowers.size();
      caser.lower_into(name, listing.lowers);
      // Measured from the growth of the buffer, since the lower-case form can differ in length
      // from the name.
      entry.lower_len = static_cast<std::uint32_t>(listing.lowers.size() - entry.lower_at);
    }
    entry.kind = kind.kind;
    entry.selectable = kind.selectable;
    entry.size = kind.size;
    entry.modified = kind.modified;
    listing.entries.push_back(entry);
  };
  auto read = folder->visit_names(visit);
  if (!read) return std::unexpected(plain(read.error()));
  if (failure) return std::unexpected(std::move(*failure));
  listing.sort();
  return listing;
}

// Copies every name into a string of its own, because the views into the listing end with it when
// this method returns.
FileResult<std::vector<FileEntry>> FileService::list(FileRoot root, const SafeRelativePath& path) const {
  auto listing = read_folder(root, path);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<FileEntry> entries;
  entries.reserve(listing->entries.size());
  for (const auto& e : listing->entries) {
    entries.push_back(FileEntry{std::string(listing->name(e)), e.kind, e.size, e.modified, e.selectable});
  }
  return entries;
}

// Does not look for an existing entry first: make_directory reports a taken name, and mapped()
// turns EEXIST into AlreadyExists. This leaves no gap between a check and the creation.
FileResult<FileMutationEvent> FileService::create_folder(FileRoot root, const SafeRelativePath& path,
                                                         std::string_view name) const {
  if (auto ok = validate_new_name(name); !ok) return std::unexpected(std::move(ok.error()));
  auto folder = open_directory(root, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto made = folder->make_directory(name, 0755); !made) return std::unexpected(mapped(made.error()));
  // The event holds the path of the containing folder and carries the new name separately.
  return FileMutationEvent{FileMutationEvent::Kind::Created, MutationMeta(root, path), true,
                           std::string(name), std::nullopt};
}

namespace {

// An item found without following it, refused unless selectable.
struct Item {
  // Kept open so that the later change acts in the very folder in which the item was examined,
  // even if that folder is renamed meanwhile.
  Directory parent;
  std::string name;
  FileEntry entry;
};

// An item and the folder that is to receive it.
struct Transfer {
  Item item;
  Directory destination;
};

// The item in its parent, examined without following it.
FileResult<Item> examine(std::pair<Directory, std::string> parent) {
  auto entry = directory_entry(parent.first, parent.second);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!entry->selectable) return std::unexpected(unsupported());
  return Item{std::move(parent.first), std::move(parent.second), std::move(*entry)};
}

FileResult<Item> find_item(const FileService& service, FileRoot root, const SafeRelativePath& path) {
  auto parent = service.open_parent(root, path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return examine(std::move(*parent));
}

// The source's folder, then the destination, then the item, in this order.
FileResult<Transfer> find_transfer(const FileService& service, FileRoot root, const SafeRelativePath& source,
                                   const SafeRelativePath& destination) {
  // The order decides which error is reported when several apply: an unusable destination is named
  // before a missing item, but after a missing source folder.
  auto parent = service.open_parent(root, source);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto dest = service.open_directory(root, destination);
  if (!dest) return std::unexpected(std::move(dest.error()));
  auto item = examine(std::move(*parent));
  if (!item) return std::unexpected(std::move(item.error()));
  return Transfer{std::move(*item), std::move(*dest)};
}

}  // namespace

FileResult<FileMutationEvent> FileService::rename_entry(FileRoot root, const SafeRelativePath& path,
                                                        std::string_view name) const {
  // find_item would refuse the root as well, but only after the name check; here a bad name cannot
  // hide the real reason.
  if (path.empty()) return std::unexpected(FileDomainError::Kind::RootImmutable);
  if (auto ok = validate_new_name(name); !ok) return std::unexpected(std::move(ok.error()));
  auto found = find_item(*this, root, path);
  if (!found) return std::unexpected(std::move(found.error()));
  // Renaming an item to the name it already has also ends here with AlreadyExists, because the
  // lookup finds the item itself.
  if (auto fresh = ensure_new_entry(found->parent, name); !fresh)
    return std::unexpected(std::move(fresh.error()));
  if (auto moved = Directory::rename(found->parent, found->name, found->parent, name, false); !moved) {
    return std::unexpected(mapped(moved.error()));
  }
  return FileMutationEvent{FileMutationEvent::Kind::Renamed, MutationMeta(root, path),
                           found->entry.kind == EntryKind::Directory, std::string(name), std::nullopt};
}

// Any entry counts as taken, even a link whose target is missing, since lstat does not follow it.
// Only ENOENT means free; a name that cannot be examined is an error, not a free one.
FileResult<void> ensure_new_entry(const Directory& folder, std::string_view name) {
  auto st = folder.lstat(name);
  if (st) return std::unexpected(FileDomainError::Kind::AlreadyExists);
  if (st.error().is_os(ENOENT)) return {};
  return std::unexpected(mapped(st.error()));
}

// Only a folder can contain the destination, so other items pass at once. The test climbs from the
// open destination instead of comparing path texts: moving a into a/b finds a among the ancestors
// of b and gives IntoSelf.
FileResult<void> reject_descendant(const Directory& parent, std::string_view name,
                                   const Directory& destination, bool is_folder) {
  if (!is_folder) return {};
  auto item = parent.child(name);
  if (!item) return std::unexpected(mapped(item.error()));
  auto inside = destination.has_ancestor(*item);
  if (!inside) return std::unexpected(plain(inside.error()));
  if (*inside) return std::unexpected(FileDomainError::Kind::IntoSelf);
  return {};
}

// Copies one entry and, for a folder, calls itself for each child. depth is 0 at the top and must
// stay below kMaxCopyDepth; every level keeps two folders open, so the limit bounds descriptors as
// well as the stack.
FileResult<void> copy_entry_at(const Directory& source_folder, std::string_view source_name,
                               const Directory& destination_folder, std::string_view destination_name,
                               const RootVisibilityPolicy& policy, std::size_t depth, bool flush_files) {
  if (depth >= kMaxCopyDepth) return std::unexpected(FileDomainError::invalid_path("copy tree is too deep"));
  auto st = source_folder.lstat(source_name);
  if (!st) return std::unexpected(mapped(st.error()));
  const FileEntry entry = FileEntry::from_stat(*st, std::string(source_name));
  // An unsupported entry anywhere in the tree fails the whole copy, unlike an excluded name, which
  // is passed over below.
  if (!entry.selectable) return std::unexpected(unsupported());

  if (st->is_regular()) {
    return copy_file_at(source_folder, source_name, destination_folder, destination_name, flush_files);
  }
  if (st->is_symlink()) {
    // The link is made again with the same target text and is not followed, so a relative target
    // is then resolved from the new place.
    auto target = source_folder.read_link(source_name);
    if (!target) return std::unexpected(mapped(target.error()));
    if (auto made = destination_folder.symlink(destination_name, *target); !made) {
      return std::unexpected(mapped(made.error()));
    }
    return {};
  }
  // Only folders get this far, because selectable admits nothing besides regular files, links and
  // folders.
  auto from = source_folder.child(source_name);
  if (!from) return std::unexpected(mapped(from.error()));
  if (auto made = destination_folder.make_directory(destination_name, 0755); !made) {
    return std::unexpected(mapped(made.error()));
  }
  auto to = destination_folder.child(destination_name);
  if (!to) return std::unexpected(mapped(to.error()));
  auto names = from->names();
  if (!names) return std::unexpected(plain(names.error()));
  for (const auto& name : *names) {
    // Leaves out hidden children without an error. The top item needs no such test, since
    // open_parent has already refused an excluded name.
    if (policy.is_excluded(name)) continue;
    if (auto copied = copy_entry_at(*from, name, *to, name, policy, depth + 1, flush_files); !copied) {
      return copied;
    }
  }
  return {};
}

// Runs the checks of a copy or move without changing anything. The disk can change afterwards, so
// the operation itself still has to handle the same errors.
FileResult<void> FileService::preflight_transfer_entry(FileRoot root, const SafeRelativePath& source,
                                                       const SafeRelativePath& destination,
                                                       bool is_move) const {
  auto found = find_transfer(*this, root, source, destination);
  if (!found) return std::unexpected(std::move(found.error()));
  const Item& item = found->item;
  if (is_move) {
    auto same = Directory::same_directory(item.parent, found->destination);
    if (!same) return std::unexpected(plain(same.error()));
    // A move within the same folder is accepted because move_entry treats it as done. Without this
    // return, ensure_new_entry would find the item itself and answer AlreadyExists, as it does for
    // a copy into the same folder.
    if (*same) return {};
  }
  const bool folder = item.entry.kind == EntryKind::Directory;
  if (auto ok = reject_descendant(item.parent, item.name, found->destination, folder); !ok) return ok;
  return ensure_new_entry(found->destination, item.name);
}

// Runs the same lookup as delete_entry, so the root, hidden names, missing items and unsupported
// entries are refused alike.
FileResult<void> FileService::preflight_delete_entry(FileRoot root, const SafeRelativePath& path) const {
  auto found = find_item(*this, root, path);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

FileResult<FileMutationEvent> FileService::copy_entry(FileRoot root, const SafeRelativePath& source,
                                                      const SafeRelativePath& destination) const {
  auto found = find_transfer(*this, root, source, destination);
  if (!found) return std::unexpected(std::move(found.error()));
  const Item& item = found->item;
  const Directory& dest = found->destination;
  const bool folder = item.entry.kind == EntryKind::Directory;
  if (auto ok = reject_descendant(item.parent, item.name, dest, folder); !ok)
    return std::unexpected(ok.error());
  // Checked before the copying starts, so that a taken name does not cost the copy of a whole
  // tree.
  if (auto ok = ensure_new_entry(dest, item.name); !ok) return std::unexpected(ok.error());
  {
    // Released (and removed with whatever it holds) at the end of this block,
    // on success and on every failure alike.
    auto scratch = dest.scratch();
    if (!scratch) return std::unexpected(mapped(scratch.error()));
    // A fixed name is enough, since the scratch folder holds nothing else and the rename gives the
    // item its real name.
    constexpr std::string_view kItem = "item";
    // A single file is flushed on its own. A folder's files are flushed
    // together once the tree is complete: one flush of the file system
    // instead of one wait for the disk per file.
    if (auto copied =
            copy_entry_at(item.parent, item.name, scratch->directory(), kItem, visibility_, 0, !folder);
        !copied) {
      return std::unexpected(copied.error());
    }
    if (folder) {
      // Must come before the rename, so that the tree is on disk before it appears under its final
      // name.
      if (auto flushed = scratch->directory().sync_file_system(); !flushed) {
        return std::unexpected(plain(flushed.error()));
      }
    }
    if (auto placed = Directory::rename(scratch->directory(), kItem, dest, item.name, false); !placed) {
      return std::unexpected(mapped(placed.error()));
    }
  }
  return FileMutationEvent{FileMutationEvent::Kind::Copied, MutationMeta(root, source), folder, std::nullopt,
                           destination};
}

FileResult<FileMutationEvent> FileService::move_entry(FileRoot root, const SafeRelativePath& source,
                                                      const SafeRelativePath& destination) const {
  auto found = find_transfer(*this, root, source, destination);
  if (!found) return std::unexpected(std::move(found.error()));
  const Item& item = found->item;
  const bool folder = item.entry.kind == EntryKind::Directory;
  // Built up front because both successful ends return it, the move that has nothing to do and the
  // real one.
  FileMutationEvent event{FileMutationEvent::Kind::Moved, MutationMeta(root, source), folder, std::nullopt,
                          destination};
  auto same = Directory::same_directory(item.parent, found->destination);
  if (!same) return std::unexpected(plain(same.error()));
  if (*same) return event;
  if (auto ok = reject_descendant(item.parent, item.name, found->destination, folder); !ok) {
    return std::unexpected(ok.error());
  }
  // No lookup for a taken name comes first; an EEXIST from the rename becomes AlreadyExists. There
  // is no fallback to a copy, so an EXDEV is returned as an I/O error.
  if (auto moved = Directory::rename(item.parent, item.name, found->destination, item.name, false); !moved) {
    return std::unexpected(mapped(moved.error()));
  }
  return event;
}

FileResult<FileMutationEvent> FileService::delete_entry(FileRoot root, const SafeRelativePath& path) const {
  auto found = find_item(*this, root, path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto removed = found->parent.remove_tree(found->name); !removed) {
    return std::unexpected(mapped(removed.error()));
  }
  // The kind was read before the removal, as there is nothing left to examine afterwards.
  return FileMutationEvent{FileMutationEvent::Kind::Deleted, MutationMeta(root, path),
                           found->entry.kind == EntryKind::Directory, std::nullopt, std::nullopt};
}

}  // namespace virelant::files
