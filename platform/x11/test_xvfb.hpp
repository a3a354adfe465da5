#pragma once
// Tests only: a private Xvfb display for one test process, started on first
// use, exported as DISPLAY and stopped at exit. Header-only so that the
// platform library carries no test code.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace virelant::platform::x11::testing {

class TestXvfb {
 public:
  // The display name (":N"), or nothing when Xvfb is missing or did not come up.
  static std::optional<std::string> display() {
    static TestXvfb instance;
    return instance.name_;
  }

  ~TestXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

 private:
  // Xvfb picks a free display number itself and writes it to a pipe
  // (-displayfd), so parallel test processes never race for one. -noreset:
  // a server that resets when its last client leaves refuses connections
  // meanwhile.
  TestXvfb() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      close(fds[0]);
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pid_ = pid;
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    const std::string name = ":" + number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Display* d = XOpenDisplay(name.c_str())) {
        XCloseDisplay(d);
        name_ = name;
        setenv("DISPLAY", name.c_str(), 1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  pid_t pid_ = -1;
  std::optional<std::string> name_;
};

}  // namespace virelant::platform::x11::testing

// Skips the current test when no private X display can be started.
#define VIRELANT_REQUIRE_XVFB()                                                            \
  do {                                                                                     \
    if (!::virelant::platform::x11::testing::TestXvfb::display())                          \
      GTEST_SKIP() << "Xvfb is not installed or did not start; X11 capture is not tested"; \
  } while (0)
