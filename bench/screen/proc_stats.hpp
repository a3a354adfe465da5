#pragma once
// CPU time and resident memory of another process, from /proc.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::bench::screen {

struct ProcSample {
  double cpu_seconds = 0;  // user + system
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;  // peak resident memory (VmHWM), 0 when unknown
};

std::optional<ProcSample> sample_process(pid_t pid);

// One thread of a process, from /proc/<pid>/task/<tid>/{comm,schedstat,status}.
struct ThreadSample {
  std::string name;
  std::uint64_t run_ns = 0;  // time on a CPU
  std::uint64_t runs = 0;    // times it was put on a CPU: its wake-ups and preemptions
  std::uint64_t voluntary_switches = 0;
  std::uint64_t involuntary_switches = 0;
};
// Every live thread of `pid`, by thread id; empty when the process is gone.
std::map<pid_t, ThreadSample> sample_threads(pid_t pid);

// Parsers, apart for tests: the text of /proc/<pid>/stat and .../status.
std::optional<double> parse_stat_cpu_seconds(std::string_view stat, long ticks_per_second);
std::optional<std::uint64_t> parse_status_rss_kib(std::string_view status);
std::optional<std::uint64_t> parse_status_hwm_kib(std::string_view status);
// "<run ns> <wait ns> <runs>" of a schedstat file: the run time and the runs.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_schedstat(std::string_view schedstat);
// A "Key:\t<number>" line of a status text (the text starting with "\n").
std::optional<std::uint64_t> parse_status_number(std::string_view status, std::string_view key);

}  // namespace virelant::bench::screen
