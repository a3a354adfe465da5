#pragma once
// CPU time and resident memory of another process, from /proc.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace virelant::bench::screen {

struct ProcSample {
  double cpu_seconds = 0;  // user + system
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;  // peak resident memory (VmHWM), 0 when unknown
};

std::optional<ProcSample> sample_process(pid_t pid);

// Parsers, apart for tests: the text of /proc/<pid>/stat and .../status.
std::optional<double> parse_stat_cpu_seconds(std::string_view stat, long ticks_per_second);
std::optional<std::uint64_t> parse_status_rss_kib(std::string_view status);
std::optional<std::uint64_t> parse_status_hwm_kib(std::string_view status);

}  // namespace virelant::bench::screen
