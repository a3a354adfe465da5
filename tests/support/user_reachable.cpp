#include "tests/support/user_reachable.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "shared/base/sha256.hpp"
#include "shared/base/unique_fd.hpp"
#include "tests/support/files.hpp"

namespace virelant::testkit {

namespace fs = std::filesystem;

namespace {

// Names what one staging holds, for finding its older builds.
constexpr const char* kSourceFile = ".source";
constexpr std::string_view kNewPrefix = ".new-";

std::string errno_text() { return std::strerror(errno); }

// Whether the user may read each entry, and enter it when it is a folder.
bool user_reaches(const TestUser& user, const fs::path& root, const std::vector<fs::path>& entries) {
  std::vector<std::string> argv{
      "sh", "-c", "for f; do [ -r \"$f\" ] || exit 1; [ ! -d \"$f\" ] || [ -x \"$f\" ] || exit 1; done",
      "sh"};
  for (const auto& entry : entries) argv.push_back((root / entry).string());
  const auto ran = user.run(argv);
  return ran && ran->ok();
}

// The root and the entries on the first two lines, then every file and
// folder under the entries with what changes when the build rewrites it: a
// new build of any of them is staged anew.
std::expected<std::string, std::string> describe(const fs::path& root, std::vector<fs::path> entries) {
  std::sort(entries.begin(), entries.end());
  std::ostringstream out;
  out << root.string() << "\n";
  for (const auto& entry : entries) out << entry.string() << "\t";
  out << "\n";
  auto add = [&](const fs::path& path) -> bool {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    out << path.lexically_relative(root).string() << " " << std::oct << st.st_mode << std::dec << " "
        << st.st_uid << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << "\n";
    return true;
  };
  for (const auto& entry : entries) {
    const fs::path top = root / entry;
    if (!add(top)) return std::unexpected("cannot read " + top.string() + ": " + errno_text());
    if (!fs::is_directory(fs::symlink_status(top))) continue;
    std::error_code ec;
    std::vector<fs::path> inside;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      inside.push_back(it->path());
    if (ec) return std::unexpected("cannot list " + top.string() + ": " + ec.message());
    std::sort(inside.begin(), inside.end());
    for (const auto& path : inside)
      if (!add(path)) return std::unexpected("cannot read " + path.string() + ": " + errno_text());
  }
  return std::move(out).str();
}

// The file `from` at `to`: a hard link to it when it is root's and the file
// system allows, a copy of root's with its mode otherwise.
std::expected<void, std::string> place_file(const fs::path& from, const fs::path& to, const struct stat& st) {
  if (st.st_uid == 0 && ::link(from.c_str(), to.c_str()) == 0) return {};
  std::error_code ec;
  fs::copy_file(from, to, ec);
  if (ec) return std::unexpected("cannot copy " + from.string() + ": " + ec.message());
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return std::unexpected("chmod " + to.string());
  return {};
}

std::expected<void, std::string> place(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected("cannot read " + from.string());
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    fs::copy_symlink(from, to, ec);
    if (ec) return std::unexpected("cannot copy the link " + from.string() + ": " + ec.message());
    return {};
  }
  if (S_ISREG(st.st_mode)) return place_file(from, to, st);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(from.string() + " is neither a file nor a folder");
  // Others may not write what the programs check.
  if (::mkdir(to.c_str(), 0700) != 0 || ::chmod(to.c_str(), st.st_mode & 07755) != 0)
    return std::unexpected("cannot make " + to.string() + ": " + errno_text());
  for (const auto& child : fs::directory_iterator(from, ec)) {
    if (auto placed = place(child.path(), to / child.path().filename()); !placed) return placed;
  }
  if (ec) return std::unexpected("cannot list " + from.string() + ": " + ec.message());
  return {};
}

std::expected<fs::path, std::string> stage(const fs::path& root, const std::vector<fs::path>& entries) {
  const fs::path& base = staging_folder();
  if (auto trusted = make_root_only_folder(base); !trusted) return std::unexpected(trusted.error());
  std::error_code ec;

  const auto source = describe(root, entries);
  if (!source) return std::unexpected(source.error());
  const fs::path staged = base / base::sha256_hex(*source).substr(0, 24);
  if (fs::is_directory(staged)) return staged;

  // One process stages; the others wait for it and find its result.
  base::UniqueFd lock(::open((base / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0)
    return std::unexpected("cannot lock " + base.string() + ": " + errno_text());
  if (fs::is_directory(staged)) return staged;

  // What lies here from before: stagings of processes that died on the way,
  // older builds of the same files, and stagings of build folders gone since.
  const std::string first_lines = source->substr(0, source->find('\n', source->find('\n') + 1) + 1);
  for (const auto& old : fs::directory_iterator(base, ec)) {
    const std::string name = old.path().filename().string();
    if (!old.is_directory() || (name.starts_with('.') && !name.starts_with(kNewPrefix))) continue;
    const auto text = read_file(old.path() / kSourceFile);
    const bool same_files = text && text->starts_with(first_lines);
    const bool root_gone = text && !fs::exists(text->substr(0, text->find('\n')));
    if (name.starts_with(kNewPrefix) || !text || same_files || root_gone) fs::remove_all(old.path(), ec);
  }

  const fs::path building = base / (std::string(kNewPrefix) + staged.filename().string());
  fs::remove_all(building, ec);
  if (::mkdir(building.c_str(), 0755) != 0 || ::chmod(building.c_str(), 0755) != 0)
    return std::unexpected("cannot make " + building.string() + ": " + errno_text());
  for (const auto& entry : entries) {
    // The folders between `root` and the entry, as only root writes them.
    fs::path made = building;
    for (const auto& part : entry.parent_path()) {
      made /= part;
      if (!fs::is_directory(made) && (::mkdir(made.c_str(), 0755) != 0 || ::chmod(made.c_str(), 0755) != 0)) {
        const std::string why = errno_text();
        fs::remove_all(building, ec);
        return std::unexpected("cannot make " + made.string() + ": " + why);
      }
    }
    if (auto placed = place(root / entry, building / entry); !placed) {
      fs::remove_all(building, ec);
      return std::unexpected(placed.error());
    }
  }
  if (auto written = write_file(building / kSourceFile, *source); !written) {
    fs::remove_all(building, ec);
    return std::unexpected(written.error());
  }
  if (::rename(building.c_str(), staged.c_str()) != 0) {
    const std::string why = errno_text();
    fs::remove_all(building, ec);
    return std::unexpected("cannot move " + building.string() + " into place: " + why);
  }
  return staged;
}

}  // namespace

const fs::path& staging_folder() {
  static const fs::path folder = "/var/cache/virelant-tests";
  return folder;
}

std::expected<fs::path, std::string> reachable_by(const TestUser& user, const fs::path& root,
                                                  const std::vector<fs::path>& entries) {
  std::vector<fs::path> normal;
  for (const auto& entry : entries) {
    normal.push_back(entry.lexically_normal());
    if (entry.empty() || entry.is_absolute() || *normal.back().begin() == ".." || normal.back() == ".")
      return std::unexpected(entry.string() + " does not lie in " + root.string());
  }
  if (user_reaches(user, root, normal)) return root;
  const auto staged = stage(fs::absolute(root).lexically_normal(), normal);
  if (!staged) return std::unexpected("cannot stage what the test user runs: " + staged.error());
  if (!user_reaches(user, *staged, normal))
    return std::unexpected("the test user cannot reach " + staged->string() + " either");
  return *staged;
}

}  // namespace virelant::testkit
