// Process identity over /proc: which processes run the expected executable,
// whose they are, when they started and whether their code is the bundle's.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/code_signature/bundle_key.hpp"
#include "platform/code_signature/code_signature.hpp"
#include "shared/discovery/agent_discovery.hpp"

namespace virelant::discovery {
namespace {

namespace cs = platform::code_signature;

// Linux appends this to the text of an exe link once the file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// What /proc says of one process at one moment.
struct ProcRecord {
  std::string exe;  // the link's text as read
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  std::uint64_t start_sec = 0;
  std::uint64_t start_usec = 0;
  // scan compares two records of one pid with this; a difference in link, owner or start time
  // means it is no longer the same process state.
  bool operator==(const ProcRecord&) const = default;
};

// A small /proc file, whole; none when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Files in /proc don't report a useful size, so reading goes on until read returns 0. An
  // interrupted read is simply repeated.
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      // Text gathered before an error is dropped, so callers never parse half a file.
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Accepts only text that is a number from end to end and fits T. "12a", an empty text and an
// overflow all give none, and so does a leading space or plus sign.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The boot time in Unix seconds ("btime" of /proc/stat).
std::optional<std::uint64_t> boot_time() {
  const auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::nullopt;
  // The leading newline ties the match to the start of a line. The 7 below is the length of this
  // search text.
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + 7;
  const auto end = stat->find('\n', begin);
  return parse_number<std::uint64_t>(std::string_view(*stat).substr(begin, end - begin));
}

std::optional<std::string> read_exe_link(const std::string& proc_dir) {
  // readlink neither terminates its result nor reports truncation. The spare byte makes the
  // difference visible: a result that fills the buffer may have been cut and is refused.
  char target[PATH_MAX + kDeletedSuffix.size() + 1];
  const ssize_t length = ::readlink((proc_dir + "/exe").c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

// Real and effective user ids from the "Uid:" line of status.
std::optional<std::pair<uid_t, uid_t>> read_uids(const std::string& proc_dir) {
  const auto status = read_proc_file(proc_dir + "/status");
  if (!status) return std::nullopt;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + 5);
  // Cut at the line's end, so a short line can't borrow numbers from the next one.
  rest = rest.substr(0, rest.find('\n'));
  // The line lists real, effective, saved and filesystem ids in that order; the first two are
  // taken.
  std::optional<uid_t> ids[2];
  for (auto& id : ids) {
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    const auto end = rest.find_first_of("\t ");
    id = parse_number<uid_t>(rest.substr(0, end));
    if (!id) return std::nullopt;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return std::pair{*ids[0], *ids[1]};
}

// The start time in clock ticks since boot: field 22 of stat, counted after
// the command name, which may hold spaces and parentheses.
std::optional<std::uint64_t> read_start_ticks(const std::string& proc_dir) {
  const auto stat = read_proc_file(proc_dir + "/stat");
  if (!stat) return std::nullopt;
  // The last parenthesis is the one that closes the name. In "42 (a) b) S 1" a search from the
  // front would stop inside the name and shift every field after it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Fields 3 (state) to 22 follow the name.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (field == 22) return parse_number<std::uint64_t>(value);
    // The text ended before field 22.
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

struct Clock {
  std::uint64_t boot_sec = 0;
  std::uint64_t ticks_per_sec = 100;
};

// None when the tick rate is not positive, so read_record never divides by zero.
std::optional<Clock> read_clock() {
  const auto boot = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::nullopt;
  return Clock{*boot, static_cast<std::uint64_t>(hz)};
}

// Owner and start time; the executable link too when `with_exe`.
std::optional<ProcRecord> read_record(const std::string& proc_dir, const Clock& clock, bool with_exe) {
  ProcRecord record;
  if (with_exe) {
    auto exe = read_exe_link(proc_dir);
    if (!exe) return std::nullopt;
    record.exe = std::move(*exe);
  }
  const auto uids = read_uids(proc_dir);
  const auto ticks = read_start_ticks(proc_dir);
  if (!uids || !ticks) return std::nullopt;
  record.real_uid = uids->first;
  record.effective_uid = uids->second;
  // With boot at 1000, 100 ticks a second and 12345 ticks, the start is 1000 + 123 = 1123 seconds.
  // The remaining 45 ticks become 45 * 1000000 / 100 = 450000 microseconds; multiplying first
  // keeps the integer division from giving 0.
  record.start_sec = clock.boot_sec + *ticks / clock.ticks_per_sec;
  record.start_usec = (*ticks % clock.ticks_per_sec) * 1'000'000 / clock.ticks_per_sec;
  return record;
}

// Both ids must match. A set-user-id program started by us has another effective id and is not
// ours.
bool owned_by_us(const ProcRecord& record) {
  return record.effective_uid == ::geteuid() && record.real_uid == ::getuid();
}

// The link names a file that was replaced or removed with " (deleted)"
// after it; such a process still ran the expected path, and its running
// check fails.
std::string_view path_of_link(std::string_view link) {
  if (link.ends_with(kDeletedSuffix)) link.remove_suffix(kDeletedSuffix.size());
  return link;
}

// The file is checked first because the running check needs the program that verify_file returns.
// None means both passed.
std::optional<ListenerFailure> check_signatures(const std::filesystem::path& executable, std::uint32_t pid,
                                                cs::CodeVerifier& verifier) {
  const auto program = verifier.verify_file(executable);
  if (!program) return ListenerFailure::DiskSignatureUnverified;
  const auto running = cs::CodeVerifier::verify_running(pid, *program);
  if (running) return std::nullopt;
  return running.error() == cs::RunningFailure::Unavailable ? ListenerFailure::RunningCodeUnavailable
                                                            : ListenerFailure::RunningSignatureUnverified;
}

// None when the process table cannot be read at all.
std::optional<std::vector<ProcessIdentity>> scan(const std::filesystem::path& expected,
                                                 cs::CodeVerifier& verifier) {
  // An empty path is an error, whereas a path that doesn't exist gives an empty list below.
  if (expected.empty()) return std::nullopt;
  char resolved_buffer[PATH_MAX];
  // The exe links in /proc hold resolved paths, so an expected path with a symbolic link in it
  // would otherwise match nothing.
  if (::realpath(expected.c_str(), resolved_buffer) == nullptr) {
    // A path that does not exist has no processes.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<ProcessIdentity>{};
    return std::nullopt;
  }
  const std::string resolved = resolved_buffer;
  if (resolved.empty()) return std::nullopt;
  // Read once for the whole scan. Both records of a process then use the same boot time, and a
  // shift in it can't look like a changed process.
  const auto clock = read_clock();
  if (!clock) return std::nullopt;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(proc)) {
    // Names such as "self" or "meminfo" are not numbers and drop out here.
    if (auto pid = parse_number<std::uint32_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(proc);
  // At least this process should appear, so an empty list means /proc is not usable, not that
  // nothing runs.
  if (pids.empty()) return std::nullopt;

  std::vector<ProcessIdentity> found;
  for (const std::uint32_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // Another user's executable link is unreadable: that process is skipped.
    const auto link = read_exe_link(dir);
    // The path is compared first, so unrelated processes cost one link read and no signature
    // check.
    if (!link || path_of_link(*link) != resolved) continue;
    const auto first = read_record(dir, *clock, true);
    // The process may have called exec since the link was read.
    if (!first || first->exe != *link) continue;

    std::optional<ListenerFailure> failure;
    if (!owned_by_us(*first)) {
      // Reported, not skipped: the caller learns that someone else runs the expected program. Its
      // signatures are not checked.
      failure = ListenerFailure::ProcessOwnerMismatch;
    } else {
      failure = check_signatures(resolved, pid, verifier);
    }
    // The pid may have exited and been reused during the checks.
    const auto second = read_record(dir, *clock, true);
    // Only this process is dropped; the scan goes on. The findings above can't be tied to whatever
    // holds the pid now.
    if (!second || *second != *first) continue;
    // An entry is verified exactly when it has no failure.
    found.push_back(
        ProcessIdentity{pid, second->start_sec, second->start_usec, !failure.has_value(), failure});
  }
  return found;
}

}  // namespace

std::expected<std::vector<ProcessIdentity>, std::string> processes(
    const std::filesystem::path& expected_executable, cs::CodeVerifier& verifier) {
  // System calls stop at the first NUL, so "/a\0b" would be looked up as "/a", a different file
  // from the one named.
  if (expected_executable.native().find('\0') != std::string::npos)
    return std::unexpected("Invalid Agent path");
  auto found = scan(expected_executable, verifier);
  if (!found) return std::unexpected("Agent process identity is unavailable");
  return std::move(*found);
}

// Uses this build's bundle verifier; the overload above lets a caller bring another key.
std::expected<std::vector<ProcessIdentity>, std::string> processes(
    const std::filesystem::path& expected_executable) {
  return processes(expected_executable, cs::bundle_code_verifier());
}

std::expected<cs::VerifiedFile, ListenerFailure> open_agent_program(
    const std::filesystem::path& expected_executable) {
  auto opened = cs::bundle_code_verifier().open_verified(expected_executable);
  // Whatever the reason for not opening, the caller sees one failure.
  if (!opened) return std::unexpected(ListenerFailure::DiskSignatureUnverified);
  return std::move(*opened);
}

std::optional<ProcessGeneration> process_generation(std::int64_t pid) {
  // The upper bound keeps the later cast to 32 bits exact: 4294967297 would otherwise turn into
  // pid 1.
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  const auto clock = read_clock();
  if (!clock) return std::nullopt;
  // The link is not read, so this tells who owns the pid and when it started, but not which
  // program it runs.
  const auto record = read_record("/proc/" + std::to_string(pid), *clock, false);
  if (!record || !owned_by_us(*record) || record->start_sec == 0) return std::nullopt;
  return ProcessGeneration{record->start_sec, record->start_usec, static_cast<std::uint32_t>(pid)};
}

std::string processes_json(const std::vector<ProcessIdentity>& identities) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& identity : identities) {
    nlohmann::ordered_json entry;
    entry["pid"] = identity.pid;
    entry["start_sec"] = identity.start_sec;
    entry["start_usec"] = identity.start_usec;
    entry["verified"] = identity.verified;
    // The key is present only for an unverified entry; a verified one has no null in its place.
    // ordered_json keeps the keys in the order assigned here.
    if (!identity.verified && identity.verification_failure)
      entry["verification_failure"] = json_name(*identity.verification_failure);
    list.push_back(std::move(entry));
  }
  return list.dump();
}

}  // namespace virelant::discovery
