#pragma once
// What a Viewer may name: one of six fixed roots by id, and a path inside it
// as validated components. Nothing here touches the disk.
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/files/file_error.hpp"

namespace virelant::files {

// One component: not empty, not "." or "..", no "/", no byte below 0x20.
std::expected<std::string_view, PathValidationError> validate_component(std::string_view component);

// A path below a root as components; empty means the root itself. Never
// joined into one string for use on disk.
class SafeRelativePath {
 public:
  SafeRelativePath() = default;

  static std::expected<SafeRelativePath, PathValidationError> create(std::vector<std::string> components);
  static std::expected<SafeRelativePath, PathValidationError> create(std::span<const std::string> components);
  static std::expected<SafeRelativePath, PathValidationError> create(std::string_view single_name);

  const std::vector<std::string>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  std::size_t size() const { return components_.size(); }

  friend bool operator==(const SafeRelativePath&, const SafeRelativePath&) = default;

 private:
  std::vector<std::string> components_;
};

// One slash-separated relative path (how an upload names where a file goes).
std::expected<std::vector<std::string>, FileDomainError> parse_relative_path_components(
    std::string_view text);

class FileRoot {
 public:
  enum class Id : std::uint8_t { Home, Desktop, Documents, Downloads, Pictures, Movies };

  constexpr explicit FileRoot(Id id) : id_(id) {}
  static std::optional<FileRoot> from_id(std::string_view id);
  // Every root in the order they are listed.
  static const std::array<FileRoot, 6>& all();

  Id id() const { return id_; }
  std::string_view wire_id() const;
  std::string_view label() const;
  // The folder's name in the home folder; empty for Home.
  std::string_view folder() const;

  friend bool operator==(FileRoot, FileRoot) = default;

 private:
  Id id_;
};

// Which names are hidden and refused. Every policy the agent builds has the
// excluded name "Library" and does not show hidden names.
struct RootVisibilityPolicy {
  std::vector<std::string> excluded_names{"Library"};
  bool show_hidden = false;

  // Empty names, hidden names, excluded names and "thumbs.db"/"desktop.ini"
  // (ASCII case ignored), at any depth.
  bool is_excluded(std::string_view name) const;
};

struct FilesLocation {
  FileRoot root;
  SafeRelativePath path;
};

struct FilesMoveLocation {
  FileRoot root;
  SafeRelativePath path;
  SafeRelativePath destination;
};

struct FilesBulkLocations {
  FileRoot root;
  std::vector<SafeRelativePath> paths;
};

std::expected<FilesLocation, FileDomainError> files_location(std::string_view root_id,
                                                             std::vector<std::string> path);
std::expected<FilesMoveLocation, FileDomainError> files_move_location(std::string_view root_id,
                                                                      std::vector<std::string> path,
                                                                      std::vector<std::string> destination);
// Refuses an empty selection and a path given twice; the root itself passes.
std::expected<FilesBulkLocations, FileDomainError> files_bulk_locations(
    std::string_view root_id, std::vector<std::vector<std::string>> paths);

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace virelant::files
