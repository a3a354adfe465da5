/*
 * Finds and removes temporaries that a dead writer left in a folder. remove_abandoned_files opens
 * the folder, collects the names its `ours` predicate accepts, then checks each entry's type,
 * owner and times before unlinking it. store_temporaries builds such a predicate from the name
 * parser and a check on the writer's process. Entries are examined and removed relative to one
 * open descriptor, so renaming the folder midway does not redirect the sweep.
 */
#include "shared/store/abandoned_temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "shared/base/serving_thread.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::store {
namespace {

constexpr std::string_view kTmpInfix = ".tmp-";
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Ten digits hold the largest accepted value, 2147483647, and cannot overflow the long long, so
// the from_chars result needs no check. A leading zero is refused because a printed pid has none.
// Zero and negative numbers must not get through, as kill would address process groups with them.
std::optional<pid_t> parse_pid(std::string_view text) {
  if (!all_digits(text) || text.size() > 10 || text.front() == '0') return std::nullopt;
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value <= 0 || value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Strictly before: equal times give false. A start at 12.5 s splits into 12 and 500000000 ns, so a
// file time of 12 s and 499999999 ns is before it. Rounding down keeps the nanosecond part
// non-negative, as in timespec.
bool before(const struct timespec& t, StartTime started) {
  const auto since = started.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  if (t.tv_sec != secs.count()) return t.tv_sec < secs.count();
  return t.tv_nsec < nanos;
}

}  // namespace

bool is_uuid_v7_text(std::string_view t) {
  // Only the text our writers make; the version nibble, any variant.
  const auto uuid = base::parse_canonical_uuid(t);
  return uuid && base::is_uuid_v7(*uuid, base::V7Rule::VersionNibble);
}

std::optional<TemporaryName> parse_store_temporary(std::string_view name) {
  // "<base>.<UUIDv7>.tmp"
  if (name.ends_with(kTmpSuffix) && name.size() > kTmpSuffix.size() + kUuidLength + 1) {
    const auto rest = name.substr(0, name.size() - kTmpSuffix.size());
    const auto uuid = rest.substr(rest.size() - kUuidLength);
    // This piece still ends in the dot before the UUID, which is checked and then cut off: "a."
    // gives "a".
    const auto base = rest.substr(0, rest.size() - kUuidLength);
    if (is_uuid_v7_text(uuid) && base.size() > 1 && base.back() == '.') {
      return TemporaryName{std::string(base.substr(0, base.size() - 1)), std::nullopt};
    }
  }
  // "<base>.tmp-<pid>-<UUIDv7 or decimal>"
  const auto infix = name.rfind(kTmpInfix);
  if (infix == std::string_view::npos || infix == 0) return std::nullopt;
  const auto tail = name.substr(infix + kTmpInfix.size());
  // The first dash ends the pid, since a UUID has dashes of its own.
  const auto dash = tail.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_pid(tail.substr(0, dash));
  const auto id = tail.substr(dash + 1);
  if (!pid || !(is_uuid_v7_text(id) || all_digits(id))) return std::nullopt;
  return TemporaryName{std::string(name.substr(0, infix)), pid};
}

// Signal 0 only tests for existence. A failure with EPERM means the process exists under another
// user, so only ESRCH counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool abandoned_entry(int dir_fd, std::string_view name, EntryKind kind, StartTime started) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool right_kind = kind == EntryKind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
  // Both times are needed: a writer can set the modification time back, but the change time moves
  // with any such call.
  return right_kind && st.st_uid == ::geteuid() && before(st.st_mtim, started) && before(st.st_ctim, started);
}

int open_own_folder(const std::filesystem::path& folder) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The owner is read from the open descriptor, so it belongs to the very folder that the caller
  // will sweep.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return -1;
  return fd.release();
}

std::size_t remove_abandoned_files(const std::filesystem::path& folder, StartTime started,
                                   const std::function<bool(std::string_view name)>& ours) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  base::UniqueFd dir(open_own_folder(folder));
  if (!dir.valid()) return 0;
  std::vector<std::string> names;
  {
    // fdopendir takes over its descriptor and closedir closes it, so the stream gets a duplicate
    // and `dir` stays open for the removals. Names are gathered first, so that the folder does not
    // change under readdir.
    const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (stream == nullptr) {
      if (listing >= 0) ::close(listing);
      return 0;
    }
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != ".." && ours(name)) names.emplace_back(name);
    }
    ::closedir(stream);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    // A name swapped for a link meanwhile is removed itself, never followed.
    if (abandoned_entry(dir.get(), name, EntryKind::File, started) &&
        ::unlinkat(dir.get(), name.c_str(), 0) == 0)
      ++removed;
  }
  return removed;
}

std::function<bool(std::string_view)> store_temporaries(std::optional<std::filesystem::path> record) {
  return [record = std::move(record)](std::string_view name) {
    const auto parsed = parse_store_temporary(name);
    if (!parsed) return false;
    // For a record entrance.json both "entrance" and "entrance.json" match, as writers use either
    // the stem or the full name.
    if (record && parsed->base != record->stem().string() && parsed->base != record->filename().string())
      return false;
    // A writer that still runs (the desktop, say) may be about to rename it.
    return !parsed->pid || process_gone(*parsed->pid);
  };
}

}  // namespace virelant::store
