// What /proc tells about a process under test: memory figures, signal sets,
// the limit on open files, the processor time used and its scheduling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string_view>

#include "shared/async/blocking_pool.hpp"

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

// A process's (or thread's) nice value and scheduling policy.
struct Scheduling {
  int nice = 0;
  int policy = 0;
  bool operator==(const Scheduling&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Scheduling& s) {
    return out << "nice " << s.nice << ", policy " << s.policy;
  }
};
// From the text of a /proc/<pid>/stat (fields 19 and 41), as a child that
// prints its own reports it; none when the text is not one.
std::optional<Scheduling> scheduling_in_stat(std::string_view stat);
// What this program runs at: its main thread's.
Scheduling program_scheduling();
// What the calling thread runs at.
Scheduling thread_scheduling();

// Runs `f` as a job of the process-wide blocking pool, whose threads run
// lowered, and returns its result.
template <class F>
auto on_pool_thread(F f) {
  std::promise<decltype(f())> result;
  auto future = result.get_future();
  async::default_blocking_pool().schedule(std::chrono::milliseconds(0),
                                          [&f, &result] { result.set_value(f()); });
  return future.get();
}

// Raises this process's soft limit on open files to its hard limit and
// returns the soft limit in force afterwards.
std::uint64_t raise_own_open_file_limit();

// How many descriptors a process holds open (the entries of
// /proc/<pid>/fd); nullopt once it is gone. For this process, the one that
// reads the folder is not counted.
std::optional<std::size_t> open_descriptors(pid_t pid);

// This process's soft limit on open files lowered to `soft` while the object
// lives, and restored after; ok() tells whether it was lowered.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(std::uint64_t soft);
  ~LoweredFileLimit();
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;

  bool ok() const { return lowered_; }

 private:
  std::uint64_t saved_soft_ = 0;
  std::uint64_t saved_hard_ = 0;
  bool lowered_ = false;
};

}  // namespace virelant::testkit
