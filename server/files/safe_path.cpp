#include "server/files/safe_path.hpp"

#include <algorithm>
#include <unordered_set>

namespace virelant::files {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<std::string_view, PathValidationError> validate_component(std::string_view component) {
  if (component.empty()) return std::unexpected(PathValidationError::EmptyComponent);
  if (component == "." || component == "..") return std::unexpected(PathValidationError::DotComponent);
  // A "\" is part of a name here, as on disk: a Viewer names an existing
  // "notes\2024.txt" by that one component.
  if (component.find('/') != std::string_view::npos) {
    return std::unexpected(PathValidationError::SeparatorInComponent);
  }
  for (const char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(PathValidationError::UnsafeCharacter);
  }
  return component;
}

std::expected<SafeRelativePath, PathValidationError> SafeRelativePath::create(
    std::vector<std::string> components) {
  for (const auto& c : components) {
    if (auto ok = validate_component(c); !ok) return std::unexpected(ok.error());
  }
  SafeRelativePath path;
  path.components_ = std::move(components);
  return path;
}

std::expected<SafeRelativePath, PathValidationError> SafeRelativePath::create(
    std::span<const std::string> components) {
  return create(std::vector<std::string>(components.begin(), components.end()));
}

std::expected<SafeRelativePath, PathValidationError> SafeRelativePath::create(std::string_view single_name) {
  return create(std::vector<std::string>{std::string(single_name)});
}

std::expected<std::vector<std::string>, FileDomainError> parse_relative_path_components(
    std::string_view text) {
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) {
    return std::unexpected(FileDomainError::invalid_path("absolute path not allowed"));
  }
  if (text.find('\\') != std::string_view::npos) {
    return std::unexpected(FileDomainError::invalid_path("path separator not allowed"));
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty())
      return std::unexpected(FileDomainError::invalid_path(PathValidationError::EmptyComponent));
    if (auto ok = validate_component(piece); !ok)
      return std::unexpected(FileDomainError::invalid_path(ok.error()));
    const bool drive = piece.size() == 2 && piece[1] == ':' &&
                       ((piece[0] >= 'a' && piece[0] <= 'z') || (piece[0] >= 'A' && piece[0] <= 'Z'));
    if (drive) return std::unexpected(FileDomainError::invalid_path("absolute path not allowed"));
    if (piece.front() == '.' || ascii_iequals(piece, "thumbs.db") || ascii_iequals(piece, "desktop.ini")) {
      return std::unexpected(FileDomainError::invalid_path("hidden or system file not allowed"));
    }
    out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

namespace {
struct RootInfo {
  std::string_view id;
  std::string_view label;
  std::string_view folder;
};
constexpr std::array<RootInfo, 6> kRoots = {{
    {"home", "Home", ""},
    {"desktop", "Desktop", "Desktop"},
    {"documents", "Documents", "Documents"},
    {"downloads", "Downloads", "Downloads"},
    {"pictures", "Pictures", "Pictures"},
    {"movies", "Movies", "Movies"},
}};
}  // namespace

std::optional<FileRoot> FileRoot::from_id(std::string_view id) {
  for (const auto root : all()) {
    if (root.wire_id() == id) return root;
  }
  return std::nullopt;
}

const std::array<FileRoot, 6>& FileRoot::all() {
  static const std::array<FileRoot, 6> roots = {FileRoot(Id::Home),      FileRoot(Id::Desktop),
                                                FileRoot(Id::Documents), FileRoot(Id::Downloads),
                                                FileRoot(Id::Pictures),  FileRoot(Id::Movies)};
  return roots;
}

std::string_view FileRoot::wire_id() const { return kRoots[static_cast<std::size_t>(id_)].id; }
std::string_view FileRoot::label() const { return kRoots[static_cast<std::size_t>(id_)].label; }
std::string_view FileRoot::folder() const { return kRoots[static_cast<std::size_t>(id_)].folder; }

bool RootVisibilityPolicy::is_excluded(std::string_view name) const {
  if (name.empty()) return true;
  if (name.front() == '.' && !show_hidden) return true;
  for (const auto& excluded : excluded_names) {
    if (ascii_iequals(name, excluded)) return true;
  }
  return ascii_iequals(name, "thumbs.db") || ascii_iequals(name, "desktop.ini");
}

std::expected<FilesLocation, FileDomainError> files_location(std::string_view root_id,
                                                             std::vector<std::string> path) {
  const auto root = FileRoot::from_id(root_id);
  if (!root) return std::unexpected(FileDomainError::Kind::UnknownRoot);
  auto safe = SafeRelativePath::create(std::move(path));
  if (!safe) return std::unexpected(FileDomainError::invalid_path(safe.error()));
  return FilesLocation{*root, std::move(*safe)};
}

std::expected<FilesMoveLocation, FileDomainError> files_move_location(std::string_view root_id,
                                                                      std::vector<std::string> path,
                                                                      std::vector<std::string> destination) {
  auto source = files_location(root_id, std::move(path));
  if (!source) return std::unexpected(std::move(source.error()));
  auto dest = SafeRelativePath::create(std::move(destination));
  if (!dest) return std::unexpected(FileDomainError::invalid_path(dest.error()));
  return FilesMoveLocation{source->root, std::move(source->path), std::move(*dest)};
}

std::expected<FilesBulkLocations, FileDomainError> files_bulk_locations(
    std::string_view root_id, std::vector<std::vector<std::string>> paths) {
  const auto root = FileRoot::from_id(root_id);
  if (!root) return std::unexpected(FileDomainError::Kind::UnknownRoot);
  if (paths.empty()) return std::unexpected(FileDomainError::invalid_path("select at least one item"));
  // Components joined with NUL, which no valid component holds, identify a path.
  std::unordered_set<std::string> seen;
  FilesBulkLocations out{*root, {}};
  out.paths.reserve(paths.size());
  for (auto& p : paths) {
    auto safe = SafeRelativePath::create(std::move(p));
    if (!safe) return std::unexpected(FileDomainError::invalid_path(safe.error()));
    std::string key;
    for (const auto& c : safe->components()) {
      key += c;
      key.push_back('\0');
    }
    if (!seen.insert(std::move(key)).second) {
      return std::unexpected(FileDomainError::invalid_path("duplicate selected path"));
    }
    out.paths.push_back(std::move(*safe));
  }
  return out;
}

}  // namespace virelant::files
