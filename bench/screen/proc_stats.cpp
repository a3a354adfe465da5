/*
 * Turns the text of /proc files into CPU, memory and scheduling figures. The parsers work on text
 * alone; sample_process and sample_threads read the files and hand their contents over. A process
 * or thread can end between two reads, so failures travel as empty optionals: sample_process then
 * gives up, while sample_threads leaves that thread out.
 */
#include "bench/screen/proc_stats.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace virelant::bench::screen {

std::optional<double> parse_stat_cpu_seconds(std::string_view stat, long ticks_per_second) {
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. utime and stime are fields 14 and 15, i.e. 12 and 13 after it.
  const auto close = stat.rfind(')');
  // Also catches the -1 that sysconf returns on failure, and keeps the division below from
  // dividing by zero.
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // The pid and the name are fields 1 and 2, so the first token after ')' becomes field 3.
  int field = 2;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    const auto end = rest.find(' ', pos);
    const auto token = rest.substr(pos, end == std::string_view::npos ? rest.size() - pos : end - pos);
    ++field;
    if (field == 14 || field == 15) {
      std::uint64_t v = 0;
      const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      // The whole token must be digits; a sign or trailing text fails the parse.
      if (ec != std::errc{} || p != token.data() + token.size()) return std::nullopt;
      (field == 14 ? utime : stime) = v;
      // Both values are in clock ticks: 250 + 150 at 100 ticks a second gives 4.0 seconds.
      if (field == 15) return static_cast<double>(utime + stime) / static_cast<double>(ticks_per_second);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

namespace {

// The key must bring its leading newline and its colon. That ties the match to a whole label at
// the start of a line; without the newline, "voluntary_ctxt_switches:" would also match inside
// "nonvoluntary_ctxt_switches:". The number ends at the first non-digit, so a " kB" after it is
// ignored.
std::optional<std::uint64_t> status_kib(std::string_view status, std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto pos = at + key.size();
  while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(status.data() + pos, status.data() + status.size(), v);
  if (ec != std::errc{} || p == status.data() + pos) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_status_hwm_kib(std::string_view status) {
  return status_kib(status, "\nVmHWM:");
}

std::optional<std::uint64_t> parse_status_number(std::string_view status, std::string_view key) {
  // Appended piece by piece: g++ 12 at -O2 warns (-Wrestrict) inside the
  // standard library when a literal is prepended to a temporary string.
  std::string label = "\n";
  label += key;
  label += ':';
  return status_kib(status, label);
}

// All three numbers must be present. The middle one, the wait time, is parsed only to get past it:
// "123456 789 42" gives 123456 and 42.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_schedstat(std::string_view schedstat) {
  std::uint64_t v[3] = {};
  const char* p = schedstat.data();
  const char* end = schedstat.data() + schedstat.size();
  for (auto& x : v) {
    while (p < end && *p == ' ') ++p;
    const auto [next, ec] = std::from_chars(p, end, x);
    if (ec != std::errc{}) return std::nullopt;
    p = next;
  }
  return std::make_pair(v[0], v[2]);
}

std::optional<std::uint64_t> parse_status_rss_kib(std::string_view status) {
  return status_kib(status, "\nVmRSS:");
}

namespace {

std::optional<std::string> read(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

std::map<pid_t, ThreadSample> sample_threads(pid_t pid) {
  std::map<pid_t, ThreadSample> out;
  std::error_code ec;
  // With the error_code overload, failing to open the directory of a vanished process gives an
  // empty range instead of an exception.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t tid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (parsed != std::errc{} || end != name.data() + name.size()) continue;
    const std::string base = entry.path().string();
    auto comm = read(base + "/comm");
    auto sched = read(base + "/schedstat");
    auto status = read(base + "/status");
    if (!comm || !sched || !status) continue;  // ended meanwhile
    auto runs = parse_schedstat(*sched);
    if (!runs) continue;
    ThreadSample t;
    // The kernel ends comm with a newline, which is not part of the name.
    t.name = comm->substr(0, comm->find('\n'));
    t.run_ns = runs->first;
    t.runs = runs->second;
    // The newline in front lets the first line match a key as well.
    const std::string text = "\n" + *status;
    t.voluntary_switches = parse_status_number(text, "voluntary_ctxt_switches").value_or(0);
    t.involuntary_switches = parse_status_number(text, "nonvoluntary_ctxt_switches").value_or(0);
    out.emplace(tid, std::move(t));
  }
  return out;
}

// CPU time and resident memory are required, so a process whose status has no VmRSS line, such as
// a zombie, gives no sample. A missing peak only becomes 0.
std::optional<ProcSample> sample_process(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto stat = read(base + "/stat");
  auto status = read(base + "/status");
  if (!stat || !status) return std::nullopt;
  auto cpu = parse_stat_cpu_seconds(*stat, ::sysconf(_SC_CLK_TCK));
  const std::string text = "\n" + *status;
  auto rss = parse_status_rss_kib(text);
  if (!cpu || !rss) return std::nullopt;
  return ProcSample{*cpu, *rss, parse_status_hwm_kib(text).value_or(0)};
}

}  // namespace virelant::bench::screen
