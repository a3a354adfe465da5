/*
 * Gives tests temporary folders, whole-file reads and writes, and paths taken from the
 * environment. A TempDir owns its folder and removes it on destruction unless temporaries are to
 * be kept; moving it hands over that duty. TempDir::trusted first tries beside the test program,
 * probes the place with base::open_trusted_program, and falls back to a scratch folder that passes
 * make_root_only_folder.
 */
#include "tests/support/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "shared/base/trusted_program.hpp"

namespace virelant::testkit {

// Unset, empty and "0" all mean no; any other value, even "false", means yes.
bool keep_temporaries() {
  const char* v = std::getenv("VIRELANT_TEST_KEEP");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

namespace {

std::filesystem::path make_temp_dir_in(const std::filesystem::path& base, std::string_view prefix) {
  std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  return std::filesystem::path(buf.data());
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  return make_temp_dir_in((tmp != nullptr && *tmp != '\0') ? tmp : "/tmp", prefix);
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

std::optional<TempDir> TempDir::trusted(std::string_view prefix, std::string* why) {
  std::error_code ec;
  const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) {
    *why = "the test program's folder is unknown: " + ec.message();
    return std::nullopt;
  }
  // mkdtemp creates the folder with mode 0700; the chmod below lets other users enter and read it.
  TempDir made(Made{}, make_temp_dir_in(beside, prefix));
  ::chmod(made.path().c_str(), 0755);
  // A probe inside stands for everything made there later.
  const auto probe = made / "probe";
  if (!write_file(probe, "")) {
    *why = "cannot write in " + made.path().string();
    return std::nullopt;
  }
  auto opened = base::open_trusted_program(probe);
  std::filesystem::remove(probe, ec);
  // If the probe is refused, `made` goes out of scope on the later returns and its folder is
  // cleaned up.
  if (opened) return made;
  const std::filesystem::path scratch = "/var/cache/virelant-test-scratch";
  if (auto root_only = make_root_only_folder(scratch); !root_only) {
    *why = "a folder above the build tree may be written by others (" + opened.error().where + "), and " +
           root_only.error();
    return std::nullopt;
  }
  TempDir instead(Made{}, make_temp_dir_in(scratch, prefix));
  ::chmod(instead.path().c_str(), 0755);
  return instead;
}

std::expected<void, std::string> make_root_only_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0755);
  // Checks the folder and each parent up to "/", since whoever can write a parent could swap what
  // lies beneath it.
  for (std::filesystem::path p = folder;; p = p.parent_path()) {
    struct stat st {};
    // lstat makes a symlink fail the directory test. The mask finds write permission for group or
    // others: 0755 passes, 0775 does not.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
      return std::unexpected(p.string() + " is not a folder that only root writes");
    // The root is its own parent, which ends the walk.
    if (p == p.parent_path()) return {};
  }
}

TempDir::~TempDir() { remove(); }

// Leaves the other path empty, which remove() treats as owning nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  if (keep_temporaries()) {
    std::cerr << "[testkit] keeping " << path_.string() << "\n";
  } else {
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  path_.clear();
}

TempDir temp_dir(std::string_view prefix) { return TempDir(prefix); }

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream out;
  // An empty file sets the fail bit on `out`, not on `in`, so it reads as an empty string and not
  // as an error.
  out << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(out).str();
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing here brings out write errors, such as a full disk, while they can still be returned.
  out.flush();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

std::optional<std::filesystem::path> server_binary() {
  const char* v = std::getenv("VIRELANT_SERVER_BIN");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> bundle_dir() {
  const char* v = std::getenv("VIRELANT_BUNDLE_DIR");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace virelant::testkit
