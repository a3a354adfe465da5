#include "tests/support/xvfb.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/child_process.hpp"

namespace virelant::testkit {

namespace {

using Clock = std::chrono::steady_clock;

bool display_number_free(int n) {
  std::error_code ec;
  const std::string num = std::to_string(n);
  return !std::filesystem::exists("/tmp/.X11-unix/X" + num, ec) &&
         !std::filesystem::exists("/tmp/.X" + num + "-lock", ec);
}

bool display_answers(const std::string& display) {
  auto r = run_command({"xdpyinfo", "-display", display}, 2s);
  return r && r->ok();
}

struct Shared {
  std::mutex mu;
  std::unique_ptr<Xvfb> display;
  std::optional<std::string> failure;
};

Shared& shared_state() {
  // Destroyed at exit, which stops the server.
  static Shared s;
  return s;
}

}  // namespace

Xvfb::Xvfb(int number, std::unique_ptr<ChildProcess> process)
    : number_(number), process_(std::move(process)) {}

Xvfb::~Xvfb() = default;

pid_t Xvfb::pid() const { return process_->pid(); }

std::expected<Xvfb*, std::string> Xvfb::shared() {
  Shared& s = shared_state();
  std::lock_guard lock(s.mu);
  if (s.display) return s.display.get();
  if (s.failure) return std::unexpected(*s.failure);

  auto fail = [&](std::string why) -> std::expected<Xvfb*, std::string> {
    s.failure = std::move(why);
    return std::unexpected(*s.failure);
  };
  if (!find_program("Xvfb")) return fail("Xvfb is not installed");
  if (!find_program("xdpyinfo")) return fail("xdpyinfo is not installed");

  // Parallel test processes start from different numbers; a clash that
  // slips through shows as an early exit and we move on.
  const int first = 100 + static_cast<int>(::getpid() % 400) * 2;
  std::string last_error = "no free display number";
  for (int n = first, tries = 0; tries < 20 && n < first + 1000; ++n) {
    if (!display_number_free(n)) continue;
    ++tries;
    ChildOptions options;
    options.program = "Xvfb";
    options.args = {":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    options.fresh_home = false;
    options.stdin_mode = StreamMode::null;
    options.stdout_mode = StreamMode::null;
    auto child = ChildProcess::start(std::move(options));
    if (!child) return fail(child.error());
    auto process = std::make_unique<ChildProcess>(std::move(*child));

    const std::string display = ":" + std::to_string(n);
    const auto deadline = Clock::now() + 10s;
    bool up = false;
    while (Clock::now() < deadline) {
      if (!process->running()) break;
      if (display_answers(display)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (up) {
      s.display.reset(new Xvfb(n, std::move(process)));
      return s.display.get();
    }
    const bool exited = !process->running();
    process->kill(500ms);
    const auto err = process->stderr_lines();
    last_error = "Xvfb " + display + (exited ? " exited" : " did not answer within 10 s");
    if (!err.empty()) last_error += ": " + err.back();
    if (!exited) break;  // a server that hangs will not do better on another number
  }
  return fail(last_error);
}

bool xvfb_available() { return Xvfb::shared().has_value(); }

}  // namespace virelant::testkit
