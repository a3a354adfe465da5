// Planning an archive: one walk of the folders through held handles, before
// any file is opened, so the archive writer only has to open, copy and close.
#include <algorithm>
#include <cerrno>
#include <map>
#include <span>
#include <unordered_set>

#include "server/files/file_service.hpp"
#include "server/files/files_upload.hpp"

namespace virelant::files {
namespace {

// Turns a folder or a list of selected paths into an ordered list of archive entries, from names
// and lstat results alone. Both planners hand folders to one recursive walk, which puts a folder's
// entry before what lies below it. A file entry carries a shared folder handle and the components
// below that folder, which ArchiveSource::open follows again when the archive is written. Names
// for the archive are settled apart from the names on disk, so the two may differ. A selection
// also shares a small set of held folders among its items.
bool is_archived_file(const FileEntry& entry) { return entry.kind == EntryKind::File && entry.selectable; }

}  // namespace

// Runs in two passes: names without a backslash are reserved first, so a changed name gives way to
// them even when it stands earlier in the list. The result keeps order and length, and callers
// rely on that to match it to their items by index.
std::vector<std::string> archive_names(std::vector<std::string> names) {
  const auto plain = [](const std::string& name) { return name.find('\\') == std::string::npos; };
  if (std::ranges::all_of(names, plain)) return names;
  std::unordered_set<std::string> taken;
  for (const auto& name : names) {
    if (plain(name)) taken.insert(name);
  }
  for (auto& name : names) {
    if (plain(name)) continue;
    std::ranges::replace(name, '\\', '_');
    std::string candidate = name;
    // The number is put on the replaced name, not on the last candidate, so suffixes do not pile
    // up: with "x_y.txt" and "x_y (1).txt" taken, the next try is "x_y (2).txt".
    for (std::uint32_t n = 1; taken.contains(candidate); ++n) candidate = keep_both_name(name, n);
    taken.insert(candidate);
    name = std::move(candidate);
  }
  return names;
}

FileDomainError archive_limit() {
  return FileDomainError::io(FsError::invalid_data("archive traversal limit exceeded"));
}

// Follows the path again at writing time, one component per step, so a folder or file replaced by
// a link since planning is met here and ends in an error. It starts from a clone because other
// entries of the plan share `handle`. With no components the file is opened directly in that
// folder.
FileResult<OpenFile> ArchiveSource::open() const {
  auto folder = handle->try_clone();
  if (!folder) return std::unexpected(from_fs_error(folder.error()));
  for (const auto& component : components) {
    auto next = folder->child(component);
    if (!next) return std::unexpected(domain_io(next.error()));
    folder = std::move(next);
  }
  auto file = folder->open_file(name);
  if (!file) return std::unexpected(domain_io(file.error()));
  return std::move(*file);
}

FileResult<ArchivePlan> FileService::build_archive_plan(FileRoot root, const SafeRelativePath& path) const {
  // An empty path means the root itself, which has no last component, so its label names the
  // archive's top folder. A folder "F\1" gives "F_1".
  const std::string name =
      archive_names({path.empty() ? std::string(root.label()) : path.components().back()}).front();
  auto folder = open_directory(root, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  ArchivePlan plan;
  plan.push_back(ArchiveEntryPlan{name, std::nullopt, EntryKind::Directory});
  auto top = std::make_shared<const Directory>(std::move(*folder));
  auto walked = top->try_clone();
  if (!walked) return std::unexpected(from_fs_error(walked.error()));
  if (auto ok = walk_archive(top, *walked, {}, 0, name, plan); !ok)
    return std::unexpected(std::move(ok.error()));
  return plan;
}

// `components` is the way from `top` to `folder` in names on disk, `archive_name` the same place
// in archive names; both grow by one part per level. The caller has already added the entry for
// `folder`. After an error the plan is left half filled and must be dropped, as both callers do.
FileResult<void> FileService::walk_archive(const std::shared_ptr<const Directory>& top,
                                           const Directory& folder,
                                           const std::vector<std::string>& components, std::size_t depth,
                                           const std::string& archive_name, ArchivePlan& plan) const {
  if (depth > kMaxArchiveDepth) return std::unexpected(archive_limit());
  auto names = folder.names();
  if (!names) return std::unexpected(from_fs_error(names.error()));
  std::vector<FileEntry> entries;
  entries.reserve(names->size());
  for (auto& name : *names) {
    if (visibility_.is_excluded(name)) continue;
    auto st = folder.lstat(name);
    if (!st) {
      // Gone since the folder was read: nothing to archive.
      if (st.error().is_os(ENOENT)) continue;
      return std::unexpected(domain_io(st.error()));
    }
    entries.push_back(FileEntry::from_stat(*st, std::move(name)));
  }
  // Sorting comes before naming because archive_names gives out numbers in list order; the numbers
  // then follow the sorted order and not the order in which the folder was read.
  sort_entries(entries);
  // Links and pipes count here although they get no entry: beside a link "a_b", the file "a\b"
  // becomes "a_b (1)". Excluded names were dropped above and reserve nothing.
  std::vector<std::string> entry_names;
  entry_names.reserve(entries.size());
  for (const auto& entry : entries) entry_names.push_back(entry.name);
  entry_names = archive_names(std::move(entry_names));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    if (plan.size() >= kMaxArchiveEntries) return std::unexpected(archive_limit());
    std::string entry_name = archive_name + "/" + entry_names[i];
    if (is_archived_file(entry)) {
      plan.push_back(ArchiveEntryPlan{std::move(entry_name), ArchiveSource{top, components, entry.name},
                                      EntryKind::File});
    } else if (entry.kind == EntryKind::Directory) {
      // `sub` stays open while everything below it is walked, so the handles held grow with the
      // depth, which the check at the top bounds.
      auto sub = folder.child(entry.name);
      if (!sub) return std::unexpected(domain_io(sub.error()));
      plan.push_back(ArchiveEntryPlan{entry_name, std::nullopt, EntryKind::Directory});
      std::vector<std::string> below = components;
      below.push_back(entry.name);
      if (auto ok = walk_archive(top, *sub, below, depth + 1, entry_name, plan); !ok) return ok;
    }
    // Links, devices, sockets and named pipes are never archived.
  }
  return {};
}

namespace {

// The folders through which a selection plan reaches its items, by their
// components below the root. A few are kept open for the archive; the rest
// are opened while planning and closed again.
class SelectionFolders {
 public:
  explicit SelectionFolders(std::shared_ptr<const Directory> root) : root_(std::move(root)) {}

  const std::shared_ptr<const Directory>& root() const { return root_; }

  // The folder that holds the item `path`; the item before's when it is the same.
  FileResult<std::shared_ptr<const Directory>> parent_of(const std::vector<std::string>& path) {
    // The last component is the item itself. `path` must not be empty, or the length would wrap
    // around; the caller refuses the root before it asks.
    const std::span<const std::string> above(path.data(), path.size() - 1);
    if (parent_ && std::ranges::equal(above, parent_path_)) return parent_;
    parent_path_.assign(above.begin(), above.end());
    // Cleared before the new folder is opened, so that a failed open cannot leave the old folder
    // paired with the new path; the shortcut above needs a non-null `parent_`.
    parent_.reset();
    if (auto it = held_.find(parent_path_); it != held_.end()) {
      parent_ = it->second;
    } else if (above.empty()) {
      parent_ = root_;
    } else {
      auto opened = open_below(*root_, above);
      if (!opened) return std::unexpected(std::move(opened.error()));
      parent_ = std::make_shared<const Directory>(std::move(*opened));
    }
    return parent_;
  }

  // `folder`, reached by `path`, kept for the archive while there is room;
  // none when it is not kept.
  std::shared_ptr<const Directory> keep(const std::vector<std::string>& path,
                                        const std::shared_ptr<const Directory>& folder) {
    if (auto it = held_.find(path); it != held_.end()) return it->second;
    // With no room left the caller falls back to the root's folder and the full components. That
    // keeps the handles of a plan bounded, at the price of reaching the folder by name again
    // later.
    if (held_.size() >= kMaxHeldSelectionFolders) return nullptr;
    held_.emplace(path, folder);
    return folder;
  }

 private:
  std::shared_ptr<const Directory> root_;
  std::map<std::vector<std::string>, std::shared_ptr<const Directory>> held_;
  std::vector<std::string> parent_path_;
  std::shared_ptr<const Directory> parent_;
};

}  // namespace

FileResult<ArchivePlan> FileService::build_selection_plan(FileRoot root,
                                                          const std::vector<SafeRelativePath>& paths) const {
  // Two items of the same name still fail as a duplicate entry; only a
  // changed name steps aside.
  std::vector<std::string> top_names;
  top_names.reserve(paths.size());
  // The root gets a blank name only to keep the indexes of `top_names` and `paths` equal; the loop
  // refuses it before the name is used.
  for (const auto& path : paths) top_names.push_back(path.empty() ? std::string() : path.components().back());
  top_names = archive_names(std::move(top_names));
  std::optional<SelectionFolders> folders;
  ArchivePlan plan;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& path = paths[i];
    if (path.empty()) return std::unexpected(FileDomainError::Kind::RootImmutable);
    // Each component is tested, so an item inside an excluded folder is refused too. Naming an
    // excluded item is an error here, while the walk passes over such names silently.
    if (std::ranges::any_of(path.components(), [&](const auto& c) { return visibility_.is_excluded(c); })) {
      return std::unexpected(FileDomainError::Kind::NotVisible);
    }
    if (!folders) {
      auto opened = open_directory(root, {});
      if (!opened) return std::unexpected(std::move(opened.error()));
      folders.emplace(std::make_shared<const Directory>(std::move(*opened)));
    }
    const auto& components = path.components();
    auto parent = folders->parent_of(components);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto st = (*parent)->lstat(components.back());
    if (!st) return std::unexpected(domain_io(st.error()));
    const FileEntry entry = FileEntry::from_stat(*st, components.back());
    if (entry.kind == EntryKind::Directory) {
      auto opened = (*parent)->child(entry.name);
      if (!opened) return std::unexpected(domain_io(opened.error()));
      auto folder = std::make_shared<const Directory>(std::move(*opened));
      // A kept folder is walked through a second handle, as a folder's own
      // plan is; any other is reached from the root's folder.
      std::shared_ptr<const Directory> top = folders->keep(components, folder);
      std::vector<std::string> below;
      std::optional<Directory> second;
      if (top) {
        auto cloned = top->try_clone();
        if (!cloned) return std::unexpected(from_fs_error(cloned.error()));
        second.emplace(std::move(*cloned));
      } else {
        top = folders->root();
        below = components;
      }
      // A plan of its own lets the walk count this folder from zero; the sum over all items is
      // checked at the end of the round.
      ArchivePlan sub;
      sub.push_back(ArchiveEntryPlan{top_names[i], std::nullopt, EntryKind::Directory});
      if (auto ok = walk_archive(top, second ? *second : *folder, below, 0, top_names[i], sub); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      plan.insert(plan.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    } else if (is_archived_file(entry)) {
      const std::vector<std::string> above(components.begin(), components.end() - 1);
      auto kept = folders->keep(above, *parent);
      // A file "many/d40/x.txt" becomes either the held folder "many/d40" with no components, or
      // the root's folder with {"many", "d40"}. ArchiveSource::open treats both alike.
      ArchiveSource source = kept ? ArchiveSource{std::move(kept), {}, entry.name}
                                  : ArchiveSource{folders->root(), above, entry.name};
      plan.push_back(ArchiveEntryPlan{top_names[i], std::move(source), EntryKind::File});
    }
    if (plan.size() > kMaxArchiveEntries) return std::unexpected(archive_limit());
  }
  return plan;
}

}  // namespace virelant::files
