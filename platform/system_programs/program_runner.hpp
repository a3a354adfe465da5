#pragma once
// Runs a system program as a child process: never through a shell, with a
// time limit, standard input on /dev/null, standard output captured (and
// standard error with it or apart when asked, else on /dev/null), and the
// helper environment (base::helper_environment) unless told otherwise.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace virelant::platform::system_programs {

struct ProgramOutput {
  int exit_status = -1;  // the program's status when it exited normally, else -1
  int signal = 0;        // the signal that ended it, else 0
  std::string stdout_bytes;
  std::string stderr_bytes;  // with RunOptions::stderr_apart only
  bool exited_ok() const { return signal == 0 && exit_status == 0; }
};

enum class RunError {
  CannotStart,  // not found, not executable, or spawning failed (errno tells why)
  TimedOut,     // still running at the deadline; it was killed
  Failed,       // a pipe or wait call failed
};
std::string_view run_error_text(RunError error);

struct RunOptions {
  std::chrono::milliseconds time_limit{10'000};
  // Output past this many bytes is discarded (the child keeps running to its end).
  std::size_t max_output_bytes = 4 * 1024 * 1024;
  // Standard error joins the captured output instead of /dev/null.
  bool capture_stderr = false;
  // Standard error is captured on its own, into stderr_bytes (same cap).
  bool stderr_apart = false;
  // Our whole environment instead, for a program that works in the user's
  // session (a browser opener, a program that opens the display).
  bool inherit_environment = false;
};

// `program` is looked up in our PATH when it has no slash.
std::expected<ProgramOutput, RunError> run_program(const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   const RunOptions& options = {});

}  // namespace virelant::platform::system_programs
