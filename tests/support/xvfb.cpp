#include "tests/support/xvfb.hpp"

#include <mutex>
#include <optional>

#include "tests/support/child_process.hpp"

namespace virelant::testkit {

namespace {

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

  // Xvfb picks a free number itself and writes it once it takes clients:
  // a number chosen here could be taken by another test's server between the
  // look and the start, and that server would answer as if it were ours.
  ChildOptions options;
  options.program = "Xvfb";
  options.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
  options.fresh_home = false;
  options.stdin_mode = StreamMode::null;
  auto child = ChildProcess::start(std::move(options));
  if (!child) return fail(child.error());
  auto process = std::make_unique<ChildProcess>(std::move(*child));
  const auto line = process->next_stdout_line(10s);
  int number = -1;
  if (line && !line->empty() && line->size() < 8 &&
      line->find_first_not_of("0123456789") == std::string::npos) {
    number = std::stoi(*line);
  }
  if (number < 0 || !display_answers(":" + std::to_string(number))) {
    const bool exited = !process->running();
    process->kill(500ms);
    const auto err = process->stderr_lines();
    std::string why = std::string("Xvfb ") + (exited ? "exited" : "did not start within 10 s");
    if (!err.empty()) why += ": " + err.back();
    return fail(why);
  }
  s.display.reset(new Xvfb(number, std::move(process)));
  return s.display.get();
}

bool xvfb_available() { return Xvfb::shared().has_value(); }

}  // namespace virelant::testkit
