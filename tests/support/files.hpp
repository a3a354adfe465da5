// Temporary folders and whole-file reads and writes for end-to-end tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::testkit {

// True when VIRELANT_TEST_KEEP is set to anything but "" or "0": temporary
// folders (including a child's HOME) are then left behind for inspection.
bool keep_temporaries();

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on
// destruction unless keep_temporaries().
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "virelant-test");
  // A fresh folder (0755) whose programs pass the trusted-program check:
  // beside the running test program, where the folders above a build tree
  // belong to root or to us and only their owners write them; else, for a
  // build tree below a folder that others may write (a clone in /tmp), in
  // /var/cache/virelant-test-scratch, which only root writes. None, with the
  // reason in `why`, when neither will do (not root).
  static std::optional<TempDir> trusted(std::string_view prefix, std::string* why);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  struct Made {};
  TempDir(Made, std::filesystem::path made) : path_(std::move(made)) {}
  void remove();
  std::filesystem::path path_;
};

TempDir temp_dir(std::string_view prefix = "virelant-test");

// Makes `folder` (0755) when missing and checks that it and every folder
// above it belong to root and that nobody else may write them.
std::expected<void, std::string> make_root_only_folder(const std::filesystem::path& folder);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Replaces the file's content, creating missing parent folders.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view content);

// The agent under test, from VIRELANT_SERVER_BIN; nullopt when unset or empty.
std::optional<std::filesystem::path> server_binary();

// The build folder's Virelant.app, from VIRELANT_BUNDLE_DIR; nullopt when
// unset or empty.
std::optional<std::filesystem::path> bundle_dir();

}  // namespace virelant::testkit
