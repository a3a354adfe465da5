// Access mode, listening address, start-up banner and pairing code as the
// desktop and a person at a terminal see them. Tailscale and Same Network
// addresses come from a network namespace that the test creates (one end of
// a veth pair), so these tests need root and `ip`; they skip otherwise.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ChildOptions;
using testkit::ChildProcess;
using testkit::ExitStatus;
using testkit::NetNamespace;

const char* const kStopBanner = "  \xF0\x9F\x96\xA5\xEF\xB8\x8F  Virelant Server Stopped";
// Removed from the inherited environment, so that settings in the shell running the tests cannot
// change the agent's mode, address or log location. Tests add back the ones they need, which
// relies on set_env winning over unset_env.
const std::vector<std::string> kModeVariables = {"VIRELANT_ACCESS_MODE",
                                                 "VIRELANT_ALLOW_TAILSCALE",
                                                 "VIRELANT_ALLOW_LAN",
                                                 "VIRELANT_BIND_HOST",
                                                 "VIRELANT_FOREGROUND_PARENT_PIPE",
                                                 "VIRELANT_BROKER_PIPE",
                                                 "VIRELANT_LOG_FILE",
                                                 "VIRELANT_LOG_DIR",
                                                 "VIRELANT_CONFIG",
                                                 "VIRELANT_TARGET_ID_FILE",
                                                 "VIRELANT_LOG",
                                                 "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED"};

// A namespace holding `address` on its veth end ("" for none), or a skip.
#define NAMESPACE_OR_SKIP(var, prefix, address)                                           \
  std::string why_##var;                                                                  \
  auto var##_created = NetNamespace::create(prefix, address, &why_##var);                 \
  if (!var##_created) GTEST_SKIP() << "cannot create a network namespace: " << why_##var; \
  NetNamespace& var = *var##_created

// The port is written after `env` is taken over, so a VIRELANT_PORT inside `env` is overwritten. A
// test that wants an odd value has to change the returned options.
ChildOptions agent_in(const NetNamespace& ns, std::uint16_t port, std::map<std::string, std::string> env) {
  ChildOptions opts;
  opts.program = testkit::server_binary().value_or("virelant-server");
  opts.unset_env = kModeVariables;
  opts.set_env = std::move(env);
  opts.set_env["VIRELANT_PORT"] = std::to_string(port);
  opts.set_env["NO_COLOR"] = "1";
  if (auto x = testkit::Xvfb::shared()) opts.set_env["DISPLAY"] = (*x)->display();
  opts.netns = ns.name();
  return opts;
}

// A failed launch throws, which Google Test reports as a failure of the running test, so callers
// need no check of their own.
ChildProcess start(ChildOptions opts) {
  auto child = ChildProcess::start(std::move(opts));
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// Joins the files in whatever order the directory lists them. That is enough to search for a text,
// but says nothing about order across files. A log folder that does not exist yet reads as empty.
std::string read_logs(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "Library/Logs/Virelant", ec)) {
    if (auto text = testkit::read_file(entry.path())) all += *text;
  }
  return all;
}

// Reads all the logs again every 50 ms, so a line written before the call is found as well.
bool wait_for_log(const fs::path& home, std::string_view needle, std::chrono::milliseconds timeout = 20s) {
  return testkit::wait_until([&] { return read_logs(home).find(needle) != std::string::npos; }, timeout,
                             50ms);
}

bool is_six_digits(const std::string& text) {
  return text.size() == 6 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the process has a handler for `signal` (its SigCgt mask).
bool catches_signal(pid_t pid, int signal) {
  // A status that cannot be read counts as "no handler", so wait_until_catching keeps polling
  // until its time is up.
  return testkit::status_signal(pid, "SigCgt", signal).value_or(false);
}

// The closing lines come just before the agent installs its signal handlers;
// a signal sent in between would meet the default action.
bool wait_until_catching(pid_t pid, int signal) {
  return testkit::wait_until([&] { return catches_signal(pid, signal); }, 10s);
}

// The ASSERT checks return from this helper only; the calling test goes on after them.
void stop_and_expect_banner(ChildProcess& agent) {
  ASSERT_TRUE(wait_until_catching(agent.pid(), SIGTERM));
  agent.send_signal(SIGTERM);
  const auto status = agent.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "agent did not stop";
  EXPECT_EQ(*status, ExitStatus::exited(0));
  const auto lines = agent.stdout_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), kStopBanner), lines.end());
}

bool listening_inside(const NetNamespace& ns, std::uint16_t port, const std::string& host) {
  bool listening = false;
  // The address exists only inside the namespace, so the probe has to run there. A failure to
  // enter the namespace counts as not listening.
  const auto ran = ns.run_inside([&] { listening = testkit::wait_until_listening(port, 10s, host); });
  return ran && listening;
}

TEST(AccessModeE2e, TailscaleBannerAndSigusr1Notice) {
  // NAMESPACE_OR_SKIP has to be a macro, because GTEST_SKIP returns from the function it is
  // written in and must leave the test itself.
  NAMESPACE_OR_SKIP(ns, "vl-ts", "100.64.1.2/24");
  const std::uint16_t port = 19826;
  auto agent = start(agent_in(ns, port, {{"VIRELANT_ACCESS_MODE", "tailscale"}}));
  const std::string origin = "http://100.64.1.2:" + std::to_string(port);

  // This line closes the banner, so the copy of the output taken next holds the whole of it.
  ASSERT_TRUE(agent.wait_for_stdout_line("  Press Ctrl+C to stop", 30s)) << "no closing lines";
  const auto lines = agent.stdout_lines();
  const auto mode = std::find(lines.begin(), lines.end(), "    My devices via Tailscale");
  ASSERT_NE(mode, lines.end()) << "not the Tailscale banner";
  EXPECT_EQ(*(mode + 3), "    " + origin);
  const auto label = std::find(lines.begin(), lines.end(), "  Pairing code:");
  ASSERT_NE(label, lines.end());
  // The code sits on the line below its label, behind four spaces: "    123456" gives "123456".
  const std::string first_code = (label + 1)->substr(4, 6);
  EXPECT_TRUE(is_six_digits(first_code)) << *(label + 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    " + origin + "/?pair=" + first_code), lines.end());
  ASSERT_TRUE(listening_inside(ns, port, "100.64.1.2"));

  // Without a handler, SIGUSR1 would end the process by default instead of renewing the code.
  ASSERT_TRUE(wait_until_catching(agent.pid(), SIGUSR1));
  ASSERT_TRUE(agent.send_signal(SIGUSR1));
  const auto notice = agent.wait_for_stdout_line("Pairing code regenerated (SIGUSR1):", 10s);
  ASSERT_TRUE(notice.has_value());
  const std::string marker = "Pairing code regenerated (SIGUSR1): ";
  const std::string suffix = " (valid while running)";
  ASSERT_TRUE(notice->ends_with(suffix)) << *notice;
  const auto code_at = notice->find(marker) + marker.size();
  // Takes what lies between marker and suffix. With the marker at offset 0, code_at is 36; a line
  // of 64 characters less the 22 of the suffix and those 36 leaves the 6 digits.
  const std::string second_code = notice->substr(code_at, notice->size() - suffix.size() - code_at);
  ASSERT_TRUE(is_six_digits(second_code)) << *notice;
  EXPECT_NE(second_code, first_code);
  const auto gap = agent.next_stdout_line(5s);
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ(*gap, "");
  EXPECT_EQ(agent.next_stdout_line(5s),
            "  \xF0\x9F\x93\x8B Quick invite: " + origin + "/?pair=" + second_code);
  // next_stdout_line only moves forward, so the blank line in front of the notice is looked up in
  // the full list. The check against begin() keeps `at - 1` within it.
  const auto all = agent.stdout_lines();
  const auto at = std::find(all.begin(), all.end(), *notice);
  ASSERT_NE(at, all.begin());
  EXPECT_EQ(*(at - 1), "");

  // Waiting for the masked line first gives the two checks below their meaning: the renewal has
  // been logged by then, and neither code may appear in clear.
  ASSERT_TRUE(wait_for_log(agent.home(), "Pairing code regenerated via SIGUSR1: ******"));
  const std::string logs = read_logs(agent.home());
  EXPECT_EQ(logs.find(first_code), std::string::npos);
  EXPECT_EQ(logs.find(second_code), std::string::npos);

  stop_and_expect_banner(agent);
}

TEST(AccessModeE2e, SameNetworkWithoutAddressGivesUpWithStatus76) {
  NAMESPACE_OR_SKIP(ns, "vl-lan0", "");
  // Taken before the launch, so the measured time can only be longer than the agent's own wait,
  // and the 30 s lower bound holds even on a slow machine.
  const auto started = std::chrono::steady_clock::now();
  auto agent = start(agent_in(ns, 19826, {{"VIRELANT_ACCESS_MODE", "same-network"}}));
  ASSERT_TRUE(wait_for_log(agent.home(), "LAN mode selected but no LAN IP detected, waiting up to 30s..."));

  const auto status = agent.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "agent still waiting after a minute";
  EXPECT_EQ(*status, ExitStatus::exited(76));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);  // it waited the whole time
  const auto errors = agent.stderr_lines();
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "Agent startup blocked: No Same Network address is available. Connect this Mac to a "
                      "trusted local network, then start the server again."),
            errors.end());
  EXPECT_NE(read_logs(agent.home()).find("LAN IP not available after 30s; retrying on next launch"),
            std::string::npos);
}

TEST(AccessModeE2e, SigtermDuringTheAddressWaitEndsItWithStatusZero) {
  NAMESPACE_OR_SKIP(ns, "vl-lan2", "");
  auto agent = start(agent_in(ns, 19826, {{"VIRELANT_ACCESS_MODE", "same-network"}}));
  ASSERT_TRUE(wait_for_log(agent.home(), "LAN mode selected but no LAN IP detected, waiting up to 30s..."));
  // Sent without wait_until_catching: the log line already shows that the agent is in its wait,
  // and that is the moment under test.
  ASSERT_TRUE(agent.send_signal(SIGTERM));
  EXPECT_EQ(agent.wait_exit(10s), ExitStatus::exited(0));
  const auto errors = agent.stderr_lines();
  // The message is built only when the check fails, so front() is never called on an empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(AccessModeE2e, SameNetworkAddressAppearingDuringTheWaitIsUsed) {
  NAMESPACE_OR_SKIP(ns, "vl-lan1", "");
  const std::uint16_t port = 19826;
  auto agent = start(agent_in(ns, port, {{"VIRELANT_ACCESS_MODE", "same-network"}}));
  ASSERT_TRUE(wait_for_log(agent.home(), "LAN mode selected but no LAN IP detected, waiting up to 30s..."));
  // About a third of the agent's 30 s wait passes before the address appears, so it must be
  // noticed during the wait and not at its start.
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(ns.add_address("10.1.2.3/24"));

  ASSERT_TRUE(wait_for_log(agent.home(), "LAN IP detected: 10.1.2.3"));
  ASSERT_TRUE(agent.wait_for_stdout_line("    http://10.1.2.3:" + std::to_string(port), 20s));
  EXPECT_TRUE(agent.wait_for_stdout_line("    Only use this on a trusted private network.", 5s));
  EXPECT_TRUE(listening_inside(ns, port, "10.1.2.3"));
  stop_and_expect_banner(agent);
}

TEST(AccessModeE2e, NoAddressAndNoOverrideServesLocalWithoutCode) {
  NAMESPACE_OR_SKIP(ns, "vl-none", "");
  const std::uint16_t port = 19826;
  // With no mode given and only loopback to offer, the agent has to choose local access by itself.
  auto agent = start(agent_in(ns, port, {}));
  ASSERT_TRUE(agent.wait_for_stdout_line("  Press Ctrl+C to stop", 30s)) << "no closing lines";
  const auto lines = agent.stdout_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "  Virelant could not find a Tailscale or Same Network address."),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    http://localhost:" + std::to_string(port)),
            lines.end());
  for (const auto& line : lines) EXPECT_EQ(line.find("Pairing code"), std::string::npos) << line;
  EXPECT_TRUE(listening_inside(ns, port, "127.0.0.1"));

  // SIGUSR1 without pairing changes nothing on standard output.
  ASSERT_TRUE(wait_until_catching(agent.pid(), SIGUSR1));
  ASSERT_TRUE(agent.send_signal(SIGUSR1));
  // The log line proves that the signal was handled. Without it, the search for "regenerated" at
  // the end could pass merely because nothing had happened yet.
  EXPECT_TRUE(wait_for_log(agent.home(), "SIGUSR1 consumed; pairing is not required for this runtime state"));
  stop_and_expect_banner(agent);
  for (const auto& line : agent.stdout_lines()) EXPECT_EQ(line.find("regenerated"), std::string::npos);
}

// A port that is not a number: the agent listens on 19826 and says why in
// its log, as it does for a log filter it cannot use (read before the log
// exists).
TEST(AccessModeE2e, UnusablePortListensOnTheDefaultWithAWarning) {
  NAMESPACE_OR_SKIP(ns, "vl-port", "");
  auto opts = agent_in(ns, 19826, {{"VIRELANT_ACCESS_MODE", "local"}, {"VIRELANT_LOG", "x=loud"}});
  // Replaces the number that agent_in has just written.
  opts.set_env["VIRELANT_PORT"] = "abc";
  auto agent = start(std::move(opts));
  ASSERT_TRUE(agent.wait_for_stdout_line("    http://localhost:19826", 30s));
  EXPECT_TRUE(listening_inside(ns, 19826, "127.0.0.1"));
  EXPECT_TRUE(wait_for_log(agent.home(), "VIRELANT_PORT=\"abc\" is not a whole number; using 19826"));
  EXPECT_TRUE(
      wait_for_log(agent.home(), "VIRELANT_LOG=\"x=loud\" is not a list of log directives; using \"info\""));
  stop_and_expect_banner(agent);
}

// The agent on a pseudo-terminal, as a person starts it by hand.
class TerminalAgent {
 public:
  // Prepares arguments and environment completely before the fork. The child of a process that may
  // have threads should call only async-signal-safe functions, and here it calls just execve and
  // _exit.
  static std::optional<TerminalAgent> start(const NetNamespace& ns, const fs::path& home,
                                            std::string* why_not) {
    const auto server = testkit::server_binary();
    const auto ip = testkit::find_program("ip");
    if (!server || !ip) {
      *why_not = "no agent binary or no `ip`";
      return std::nullopt;
    }
    // `ip netns exec` replaces itself with the agent, so the process id from forkpty is the
    // agent's own, and signals and the handler check reach the right process.
    std::vector<std::string> args = {*ip, "netns", "exec", ns.name(), server->string()};
    std::vector<std::string> env;
    // Copies the environment without the mode variables and without those given new values below;
    // otherwise the inherited entry would stand in front of the new one. DISPLAY stays out
    // altogether when there is no Xvfb.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string name(text.substr(0, text.find('=')));
      if (name == "HOME" || name == "NO_COLOR" || name == "VIRELANT_PORT" || name == "DISPLAY" ||
          std::find(kModeVariables.begin(), kModeVariables.end(), name) != kModeVariables.end()) {
        continue;
      }
      env.emplace_back(text);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("VIRELANT_PORT=19826");
    env.push_back("NO_COLOR=1");
    env.push_back("TERM=xterm");
    if (auto x = testkit::Xvfb::shared()) env.push_back("DISPLAY=" + (*x)->display());
    // These arrays point into the strings of `args` and `env`, so neither vector may change from
    // here until execve.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    winsize size{24, 100, 0, 0};
    int master = -1;
    // The child gets the new terminal as its controlling terminal and as standard input, output
    // and error, so all its output arrives through `master`.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
      *why_not = "forkpty failed";
      return std::nullopt;
    }
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return TerminalAgent(pid, master);
  }

  // Leaves -1 in the source, so that its destructor neither kills the agent nor closes the
  // terminal now owned by the new object. start() depends on this when it returns its result.
  TerminalAgent(TerminalAgent&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        master_(std::exchange(other.master_, -1)),
        screen_(std::move(other.screen_)) {}
  TerminalAgent& operator=(TerminalAgent&&) = delete;
  ~TerminalAgent() {
    // The guard matters: after wait_exit has reaped the agent, pid_ is -1, and kill with -1 would
    // signal every process the caller may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

  // Reads until the output holds `needle`; everything read stays in screen().
  bool read_until(std::string_view needle, std::chrono::milliseconds timeout) {
    // Searches everything read so far, not just new output, so a text that was shown earlier
    // matches at once, even with no time left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (screen_.find(needle) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd poll_fd{master_, POLLIN, 0};
      // Waits at most 200 ms at a time. A timeout or an interrupted poll just leads back to the
      // deadline check.
      if (::poll(&poll_fd, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      // On Linux, reading the master side fails once the other side has been closed everywhere.
      if (got <= 0) return screen_.find(needle) != std::string::npos;  // the agent has gone
      screen_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The needle is a text the agent does not print, so this reads for up to 50 ms and paces the
      // loop. An agent blocked on a full terminal buffer could not exit.
      read_until("\x01never", 50ms);  // keep the terminal drained
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the process as reaped, so the destructor leaves alone an id the system may hand
        // out again.
        pid_ = -1;
        if (WIFEXITED(status)) return ExitStatus::exited(WEXITSTATUS(status));
        return ExitStatus::killed(WTERMSIG(status));
      }
    }
    return std::nullopt;
  }

  // Sends `number` once the agent handles it.
  void signal(int number) {
    // A missing handler is recorded as a failure, but the signal is still sent, so the test can go
    // on to its end.
    EXPECT_TRUE(wait_until_catching(pid_, number));
    ::kill(pid_, number);
  }
  // Sends `number` at once, whatever the agent is doing.
  void signal_now(int number) { ::kill(pid_, number); }
  // Holds the raw terminal bytes, including escape sequences and "\r\n" line ends, which searches
  // must allow for.
  const std::string& screen() const { return screen_; }

 private:
  TerminalAgent(pid_t pid, int master) : pid_(pid), master_(master) {}
  pid_t pid_;
  int master_;
  std::string screen_;
};

// The optional declared here owns the agent, and `var` merely refers to it. The agent is killed
// and reaped at the end of the enclosing scope if it is still running.
#define TERMINAL_AGENT_OR_SKIP(var, ns, home)                                                \
  std::string why_##var;                                                                     \
  auto var##_started = TerminalAgent::start(ns, home, &why_##var);                           \
  if (!var##_started) GTEST_SKIP() << "cannot start the agent on a terminal: " << why_##var; \
  TerminalAgent& var = *var##_started

TEST(AccessModeE2e, TerminalPickerCtrlCCancelsWithStatusZero) {
  NAMESPACE_OR_SKIP(ns, "vl-pick0", "100.64.1.2/24");
  // Declared before the agent, so it is destroyed after it: the home outlives the process that
  // uses it.
  const auto home = testkit::temp_dir("virelant-picker");
  TERMINAL_AGENT_OR_SKIP(agent, ns, home.path());
  ASSERT_TRUE(agent.read_until("Ctrl+C to cancel.", 30s)) << agent.screen();
  EXPECT_NE(agent.screen().find("How do you want to connect?"), std::string::npos);
  EXPECT_NE(agent.screen().find("Same Network"), std::string::npos);
  EXPECT_NE(agent.screen().find("(not detected)"), std::string::npos);  // no same-network address here

  // The byte a terminal sends for Ctrl+C, typed as a key and not sent as a signal.
  agent.type("\x03");
  ASSERT_TRUE(agent.read_until("Cancelled.", 10s)) << agent.screen();
  EXPECT_EQ(agent.wait_exit(10s), ExitStatus::exited(0));
}

// A signal while the picker waits for a key: the terminal is given back and
// the agent ends with status 0, without waiting for the key.
TEST(AccessModeE2e, TerminalPickerEndsOnSigtermOrSigintWithStatusZero) {
  NAMESPACE_OR_SKIP(ns, "vl-pick3", "100.64.1.2/24");
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    // Each turn has its own home and agent. The agent is gone at the end of the turn, before the
    // next one wants the same port.
    const auto home = testkit::temp_dir("virelant-picker");
    TERMINAL_AGENT_OR_SKIP(agent, ns, home.path());
    ASSERT_TRUE(agent.read_until("Ctrl+C to cancel.", 30s)) << agent.screen();
    // Marks where the prompt ended, so that only a show-cursor sequence ("\x1b[?25h") sent after
    // it counts, not one from before the picker.
    const auto asked = agent.screen().size();
    // Not signal(), which would first wait for a handler; here the signal has to work while the
    // picker is waiting.
    agent.signal_now(number);
    EXPECT_EQ(agent.wait_exit(10s), ExitStatus::exited(0)) << agent.screen();
    EXPECT_NE(agent.screen().find("\x1b[?25h", asked), std::string::npos) << "the cursor stays hidden";
    EXPECT_EQ(agent.screen().find("Press Ctrl+C to stop"), std::string::npos) << "it went on to serve";
  }
}

TEST(AccessModeE2e, TerminalPickerEnterStartsTailscaleMode) {
  NAMESPACE_OR_SKIP(ns, "vl-pick1", "100.64.1.2/24");
  const auto home = testkit::temp_dir("virelant-picker");
  TERMINAL_AGENT_OR_SKIP(agent, ns, home.path());
  ASSERT_TRUE(agent.read_until("Ctrl+C to cancel.", 30s)) << agent.screen();

  // Down arrow, then Enter.
  agent.type("\x1b[B\r");  // Same Network is not available: a warning, no choice
  ASSERT_TRUE(agent.read_until("No local network detected. Are you connected to Wi-Fi?", 10s))
      << agent.screen();
  // Up arrow, then Enter: the picker is still open after the warning, and this goes back to the
  // Tailscale entry and chooses it.
  agent.type("\x1b[A\r");
  // The terminal turns "\n" into "\r\n", so this matches only once the closing line is complete,
  // with the banner above it already on the screen.
  ASSERT_TRUE(agent.read_until("Press Ctrl+C to stop\r\n", 30s)) << agent.screen();
  EXPECT_NE(agent.screen().find("    My devices via Tailscale\r\n"), std::string::npos);
  EXPECT_NE(agent.screen().find("    http://100.64.1.2:19826\r\n"), std::string::npos);
  EXPECT_NE(agent.screen().find("/?pair="), std::string::npos);

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(20s), ExitStatus::exited(0));
}

TEST(AccessModeE2e, TerminalWithoutAddressGoesLocalWithoutAsking) {
  NAMESPACE_OR_SKIP(ns, "vl-pick2", "");
  const auto home = testkit::temp_dir("virelant-picker");
  TERMINAL_AGENT_OR_SKIP(agent, ns, home.path());
  // Start-up output is complete at this line, so the absence of the question and of a pairing code
  // below is conclusive.
  ASSERT_TRUE(agent.read_until("Press Ctrl+C to stop\r\n", 30s)) << agent.screen();
  EXPECT_EQ(agent.screen().find("How do you want to connect?"), std::string::npos);
  EXPECT_NE(agent.screen().find("  Virelant could not find a Tailscale or Same Network address."),
            std::string::npos);
  EXPECT_EQ(agent.screen().find("Pairing code"), std::string::npos);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(20s), ExitStatus::exited(0));
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
