// What /proc tells about a process under test: memory figures, signal sets,
// the limit on open files and the processor time used.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace virelant::testkit {

// A "kB" figure of /proc/<pid>/status ("VmRSS", "VmHWM", ...) in bytes.
std::optional<std::uint64_t> status_bytes(pid_t pid, std::string_view field);

// A signal set of /proc/<pid>/status ("SigBlk" of its main thread, "SigCgt",
// ...): whether `signal` is in it; nullopt once the process is gone.
std::optional<bool> status_signal(pid_t pid, std::string_view field, int signal);

struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
// "Max open files" of /proc/<pid>/limits ("unlimited" reads as UINT64_MAX).
std::optional<FileLimit> open_file_limit(pid_t pid);

// User plus system time the process has used, all its threads together;
// nullopt once it is gone.
std::optional<std::chrono::milliseconds> cpu_time(pid_t pid);

// Raises this process's soft limit on open files to its hard limit and
// returns the soft limit in force afterwards.
std::uint64_t raise_own_open_file_limit();

}  // namespace virelant::testkit
