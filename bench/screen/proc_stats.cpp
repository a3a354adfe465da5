#include "bench/screen/proc_stats.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace virelant::bench::screen {

std::optional<double> parse_stat_cpu_seconds(std::string_view stat, long ticks_per_second) {
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. utime and stime are fields 14 and 15, i.e. 12 and 13 after it.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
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
      if (ec != std::errc{} || p != token.data() + token.size()) return std::nullopt;
      (field == 14 ? utime : stime) = v;
      if (field == 15) return static_cast<double>(utime + stime) / static_cast<double>(ticks_per_second);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

namespace {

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

std::optional<std::uint64_t> parse_status_rss_kib(std::string_view status) {
  return status_kib(status, "\nVmRSS:");
}

std::optional<ProcSample> sample_process(pid_t pid) {
  const auto read = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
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
