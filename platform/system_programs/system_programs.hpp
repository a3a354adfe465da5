#pragma once
// The macOS system programs the agent reads (system_profiler, scutil,
// hostname, sw_vers). On this platform they are run when a program of that
// name is on PATH; a missing one fails exactly as a failing program does, so
// callers take their documented fallback. Every call blocks until the
// program ends or its time limit passes: run it on the blocking pool.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virelant::platform::system_programs {

class SystemPrograms {
 public:
  virtual ~SystemPrograms() = default;
  // The program's standard output with surrounding white space removed, when
  // it started, exited with status 0, wrote valid UTF-8 and not only white
  // space; none otherwise.
  virtual std::optional<std::string> output(const std::string& program,
                                            const std::vector<std::string>& arguments) const = 0;
};

// Runs the programs found on PATH, never through a shell, each under a time
// limit (a program still running then is killed and counts as failed).
class HostSystemPrograms final : public SystemPrograms {
 public:
  explicit HostSystemPrograms(std::chrono::milliseconds time_limit = std::chrono::seconds(5))
      : time_limit_(time_limit) {}
  std::optional<std::string> output(const std::string& program,
                                    const std::vector<std::string>& arguments) const override;

 private:
  std::chrono::milliseconds time_limit_;
};

// White space (space, tab, line feed, carriage return, form feed, vertical
// tab) removed from both ends.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace virelant::platform::system_programs
