/*
 * Tells tests about a process's scheduling, CPU time, memory, signal masks, limits and open
 * descriptors, taken from /proc and system calls. The /proc readers answer nullopt when the file
 * cannot be read or lacks what they look for, as when the process has ended. Two further pieces
 * change this process's own limit on open files: one raises it for good, the other lowers it for
 * the life of a LoweredFileLimit.
 */
#include "tests/support/process_status.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace virelant::testkit {
namespace {

// The whole text has to be a number: "12kB", "-1", an empty text and a value beyond 64 bits all
// give nullopt. "unlimited" becomes the largest value.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text == "unlimited") return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The words after "<field>:" in /proc/<pid>/status; none without the field.
std::optional<std::istringstream> status_words(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the field directly, so "Vm" does not match a "VmRSS:" line.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::istringstream(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Scheduling> scheduling_in_stat(std::string_view stat) {
  // The name in parentheses may hold blanks; the fields after it are
  // numbered from 3.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream words{std::string(stat.substr(close + 1))};
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(std::move(w));
  // fields[0] holds field 3, so nice (field 19) is at index 16 and policy (field 41) at index 38,
  // which takes at least 39 words. The search above starts from the end because the name may
  // itself contain a ")".
  constexpr std::size_t kNice = 19 - 3, kPolicy = 41 - 3;
  if (fields.size() <= kPolicy) return std::nullopt;
  Scheduling s;
  const auto number = [](const std::string& w, int& out) {
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
    return ec == std::errc() && end == w.data() + w.size();
  };
  if (!number(fields[kNice], s.nice) || !number(fields[kPolicy], s.policy)) return std::nullopt;
  return s;
}

Scheduling program_scheduling() {
  // On Linux nice value and policy belong to a thread, and the main thread's id equals the process
  // id, so the main thread's values come back whichever thread calls.
  const pid_t main_thread = ::getpid();
  return {::getpriority(PRIO_PROCESS, static_cast<id_t>(main_thread)), ::sched_getscheduler(main_thread)};
}

Scheduling thread_scheduling() {
  return {::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), ::sched_getscheduler(0)};
}

std::optional<std::chrono::milliseconds> cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold blanks: the fields count from after it.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // state is field 3, utime 14, stime 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = parse_number(field).value_or(0);
    if (number == 15) stime = parse_number(field).value_or(0);
  }
  if (!fields) return std::nullopt;
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  if (ticks == 0) return std::nullopt;
  // Multiplying first keeps fractions of a second: 7 ticks at 100 per second give 70 ms, where
  // dividing first would give 0.
  return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

std::optional<std::uint64_t> status_bytes(pid_t pid, std::string_view field) {
  auto words = status_words(pid, field);
  if (!words) return std::nullopt;
  std::string number;
  std::string unit;
  *words >> number >> unit;
  const auto value = parse_number(number);
  // "2048 kB" gives 2097152; a field without that unit, such as a plain count, is refused.
  if (!value || unit != "kB") return std::nullopt;
  return *value * 1024;
}

std::optional<bool> status_signal(pid_t pid, std::string_view field, int signal) {
  auto words = status_words(pid, field);
  if (!words || signal < 1 || signal > 64) return std::nullopt;
  std::string hex;
  *words >> hex;
  std::uint64_t mask = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), mask, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  // Signal 1 is bit 0, so for signal 15 a mask of 4000 (hex) shifted right by 14 leaves 1. The
  // range check above also keeps the shift below 64, where it is defined.
  return ((mask >> (signal - 1)) & 1u) != 0;
}

std::optional<FileLimit> open_file_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  constexpr std::string_view kName = "Max open files";
  while (std::getline(in, line)) {
    if (!line.starts_with(kName)) continue;
    std::istringstream words(line.substr(kName.size()));
    std::string soft;
    std::string hard;
    words >> soft >> hard;
    const auto s = parse_number(soft);
    const auto h = parse_number(hard);
    if (!s || !h) return std::nullopt;
    return FileLimit{*s, *h};
  }
  return std::nullopt;
}

// Returns the soft limit in force afterwards, raised or not, and 0 when it cannot be read. Going
// up to the hard limit needs no privilege.
std::uint64_t raise_own_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::optional<std::size_t> open_descriptors(pid_t pid) {
  DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return std::nullopt;
  // Listing this process's own folder opens a descriptor that shows up in the list, so it is left
  // out: with 0, 1 and 2 open the count is 3. For another process `own` is empty and matches no
  // entry.
  const std::string own = pid == ::getpid() ? std::to_string(::dirfd(folder)) : std::string();
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  ::closedir(folder);
  return count;
}

LoweredFileLimit::LoweredFileLimit(std::uint64_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  saved_soft_ = limit.rlim_cur;
  saved_hard_ = limit.rlim_max;
  limit.rlim_cur = soft;
  // The hard limit stays as it was, since an unprivileged process could not raise it again. A
  // `soft` above the current limit is refused, and the destructor then restores nothing.
  lowered_ = soft <= saved_soft_ && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

LoweredFileLimit::~LoweredFileLimit() {
  if (!lowered_) return;
  const rlimit saved{saved_soft_, saved_hard_};
  (void)::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace virelant::testkit
