// A private X display for the tests of one process: started on first use,
// shared by every test in the process, stopped at exit.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace virelant::testkit {

class ChildProcess;

class Xvfb {
 public:
  // The process's display, started on first call; later calls return the
  // same one, or the same failure (Xvfb or xdpyinfo missing, no display
  // came up). Start it from the test's main thread: the server is tied to
  // the life of the thread that launched it.
  static std::expected<Xvfb*, std::string> shared();

  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  std::string display() const { return ":" + std::to_string(number_); }
  int number() const { return number_; }
  pid_t pid() const;

 private:
  Xvfb(int number, std::unique_ptr<ChildProcess> process);
  int number_;
  std::unique_ptr<ChildProcess> process_;
};

// For GTEST_SKIP: true when the shared display is (or can be) running.
bool xvfb_available();

}  // namespace virelant::testkit
