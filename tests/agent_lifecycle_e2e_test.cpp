// The agent's start-up and shutdown as the desktop, the broker and a person
// in a terminal see them: exit statuses, standard streams, log files and the
// Target identity file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ChildOptions;
using testkit::ChildProcess;
using testkit::ExitStatus;

const char* const kStopBanner = "  \xF0\x9F\x96\xA5\xEF\xB8\x8F  Virelant Server Stopped";

ChildOptions agent_options(std::uint16_t port) {
  ChildOptions opts;
  opts.program = testkit::server_binary().value_or("virelant-server");
  opts.unset_env = {"VIRELANT_ACCESS_MODE", "VIRELANT_ALLOW_TAILSCALE",
                    "VIRELANT_ALLOW_LAN",   "VIRELANT_FOREGROUND_PARENT_PIPE",
                    "VIRELANT_BROKER_PIPE", "VIRELANT_LOG_FILE",
                    "VIRELANT_LOG_DIR",     "VIRELANT_BIND_HOST",
                    "VIRELANT_CONFIG",      "VIRELANT_TARGET_ID_FILE",
                    "VIRELANT_LOG",         "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED"};
  opts.set_env["VIRELANT_ACCESS_MODE"] = "local";
  opts.set_env["VIRELANT_PORT"] = std::to_string(port);
  opts.set_env["NO_COLOR"] = "1";
  if (auto x = testkit::Xvfb::shared()) opts.set_env["DISPLAY"] = (*x)->display();
  return opts;
}

ChildProcess start(ChildOptions opts) {
  auto child = ChildProcess::start(std::move(opts));
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

fs::path log_dir_of(const ChildProcess& agent) { return agent.home() / "Library/Logs/Virelant"; }

std::string read_logs(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (auto text = testkit::read_file(entry.path())) all += *text;
  }
  return all;
}

bool wait_for_log(const fs::path& dir, std::string_view needle, std::chrono::milliseconds timeout = 15s) {
  return testkit::wait_until([&] { return read_logs(dir).find(needle) != std::string::npos; }, timeout, 50ms);
}

void expect_stop_banner_then_exit_zero(ChildProcess& agent) {
  auto status = agent.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "agent did not stop";
  EXPECT_EQ(*status, ExitStatus::exited(0));
  auto lines = agent.stdout_lines();
  auto it = std::find(lines.begin(), lines.end(), kStopBanner);
  ASSERT_NE(it, lines.end()) << "no stop banner";
  ASSERT_TRUE(it != lines.begin() && it + 1 != lines.end());
  EXPECT_EQ(*(it - 1), *(it + 1));  // the rule line around the title
}

TEST(AgentLifecycle, LocalAgentWritesIdentityAndLogsBodyLimit) {
  auto port = testkit::free_port();
  auto agent = start(agent_options(port));
  ASSERT_TRUE(testkit::wait_until_listening(port, 20s)) << "agent never listened";
  const fs::path home = agent.home();
  ASSERT_TRUE(wait_for_log(log_dir_of(agent),
                           "Upload body limit: 400 MB (419430400 bytes, max 5 files of 50 MB each)"));

  const fs::path identity = home / "Library/Application Support/Virelant/target-identity.json";
  auto text = testkit::read_file(identity);
  ASSERT_TRUE(text.has_value());
  std::smatch m;
  std::regex pretty(
      R"re(^\{\n  "version": 1,\n  "target_id": "([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\n\}$)re");
  ASSERT_TRUE(std::regex_match(*text, m, pretty)) << *text;
  const std::string first_id = m[1];

  ASSERT_TRUE(agent.send_signal(SIGTERM));
  expect_stop_banner_then_exit_zero(agent);
  // An agent that never received input has nothing to release and no error to report.
  const auto logs = read_logs(log_dir_of(agent));
  EXPECT_NE(logs.find("da_agent_stopping"), std::string::npos);
  EXPECT_EQ(logs.find(" ERROR "), std::string::npos) << logs;

  // A second start in the same home keeps the identity.
  auto opts = agent_options(port);
  opts.fresh_home = false;
  opts.set_env["HOME"] = home.string();
  auto again = start(opts);
  ASSERT_TRUE(testkit::wait_until_listening(port, 20s));
  ASSERT_TRUE(again.wait_for_stdout_line("  Press Ctrl+C to stop", 20s));
  EXPECT_EQ(testkit::read_file(identity).value_or(""), *text);
  EXPECT_NE(text->find(first_id), std::string::npos);
  again.send_signal(SIGINT);
  expect_stop_banner_then_exit_zero(again);
}

// Waits until the agent's own code has begun: it holds the signals it
// answers from its first instruction, before any thread exists. Before that
// only the dynamic loader (and in a sanitizer build the sanitizers' run time)
// runs, some tens of milliseconds in which no program can answer a signal.
bool wait_for_own_code(pid_t pid) {
  return testkit::wait_until([&] { return testkit::status_signal(pid, "SigBlk", SIGTERM).value_or(false); },
                             2s, 1ms);
}

// SIGTERM at any moment of the start, even before any handler could be in
// place, ends in the orderly stop: status 0, never the default action.
TEST(AgentLifecycle, SigtermAtAnyMomentOfTheStartEndsWithStatusZero) {
  constexpr int kAgents = 20;
  constexpr int kAtOnce = 4;
  // One moment in each twentieth of 20–500 ms after the start, so the
  // earliest are always among them; none before the agent's own code.
  constexpr int kSpan = (500 - 20) / kAgents;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> jitter(0, kSpan - 1);
  std::vector<int> delays;
  for (int i = 0; i < kAgents; ++i) delays.push_back(20 + i * kSpan + jitter(random));
  std::ranges::shuffle(delays, random);
  for (int first = 0; first < kAgents; first += kAtOnce) {
    struct Started {
      ChildProcess agent;
      std::chrono::steady_clock::time_point signal_at;
      int delay = 0;
    };
    std::vector<Started> batch;
    for (int i = 0; i < kAtOnce; ++i) {
      auto agent = start(agent_options(testkit::free_port()));
      const int delay = delays[static_cast<std::size_t>(first + i)];
      batch.push_back(
          {std::move(agent), std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), delay});
    }
    std::ranges::sort(batch, {}, &Started::signal_at);
    for (auto& s : batch) {
      EXPECT_TRUE(wait_for_own_code(s.agent.pid())) << "SIGTERM is not held at the start";
      std::this_thread::sleep_until(s.signal_at);
      EXPECT_TRUE(s.agent.send_signal(SIGTERM)) << "gone before " << s.delay << " ms";
    }
    for (auto& s : batch) {
      EXPECT_EQ(s.agent.wait_exit(15s), ExitStatus::exited(0))
          << "SIGTERM " << s.delay << " ms after the start";
    }
    if (HasFailure()) return;  // one batch shows it; the rest would only take longer
  }
}

// The signals the agent answers (a new pairing code, Privacy Screen) wait
// for their handlers when they come early; they never end it.
TEST(AgentLifecycle, AnEarlyUserSignalWaitsForItsHandler) {
  for (const int number : {SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(number == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
    const auto port = testkit::free_port();
    auto agent = start(agent_options(port));
    EXPECT_TRUE(wait_for_own_code(agent.pid())) << "the signal is not held at the start";
    ASSERT_TRUE(agent.send_signal(number));
    const auto early = agent.wait_exit(500ms);
    ASSERT_FALSE(early.has_value()) << "ended: " << early->to_string();
    EXPECT_TRUE(testkit::wait_until_listening(port, 20s)) << "agent never listened";
    ASSERT_TRUE(agent.send_signal(SIGTERM));
    expect_stop_banner_then_exit_zero(agent);
  }
}

TEST(AgentLifecycle, FatalStartsEndWithTheirStatusAndText) {
  auto port = testkit::free_port();

  {  // Configuration error: logged (also into an explicit log file), status 78.
    auto opts = agent_options(port);
    testkit::TempDir dir;
    opts.set_env["VIRELANT_ACCESS_MODE"] = "Tailscale";
    opts.set_env["VIRELANT_LOG_FILE"] = (dir / "nested/agent.log").string();
    auto agent = start(opts);
    auto status = agent.wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exited(78));
    auto log = testkit::read_file(dir / "nested/agent.log").value_or("");
    EXPECT_NE(log.find("Configuration error: VIRELANT_ACCESS_MODE must be local, tailscale, or same-network; "
                       "got \"Tailscale\""),
              std::string::npos)
        << log;
  }
  // Starts an agent that must end by itself with `code`; its standard error
  // once a line with `needle` came.
  const auto failed_start = [](ChildOptions opts, int code, std::string_view needle) {
    auto agent = start(std::move(opts));
    const auto status = agent.wait_exit(15s);
    EXPECT_EQ(status, ExitStatus::exited(code));
    agent.wait_for_stderr_line(needle, 2s);
    return agent.stderr_lines();
  };
  {  // Both launch markers.
    auto opts = agent_options(port);
    opts.set_env["VIRELANT_FOREGROUND_PARENT_PIPE"] = "1";
    opts.set_env["VIRELANT_BROKER_PIPE"] = "1";
    const auto err = failed_start(opts, 1, "Could not");
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.front(), "Could not supervise foreground Agent: Conflicting Agent launch pipes");
  }
  {  // An empty identity file setting: the error names the setting, status 1.
    auto opts = agent_options(port);
    opts.set_env["VIRELANT_TARGET_ID_FILE"] = "";
    const auto err = failed_start(opts, 1, "Failed to load");
    EXPECT_NE(
        std::find(err.begin(), err.end(),
                  "Failed to load Virelant installation identity: VIRELANT_TARGET_ID_FILE is set but empty"),
        err.end())
        << testing::PrintToString(err);
  }
  {  // No X display: the fixed text on standard error, the reason in the log, status 77.
    auto opts = agent_options(port);
    opts.set_env["DISPLAY"] = ":987";
    // A home of the test's own: the log outlives the agent.
    testkit::TempDir home;
    opts.fresh_home = false;
    opts.set_env["HOME"] = home.path().string();
    const auto err = failed_start(opts, 77, "Agent startup blocked");
    const auto logs = home / "Library/Logs/Virelant";
    EXPECT_NE(std::find(err.begin(), err.end(),
                        "Agent startup blocked: Failed to initialize native input: no connection could be "
                        "established: (failed creating event source)"),
              err.end())
        << testing::PrintToString(err);
    EXPECT_TRUE(
        wait_for_log(logs, R"(X input event source unavailable detail="cannot open X display \":987\"")", 2s))
        << read_logs(logs);
  }
  {  // Busy port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    auto agent = start(agent_options(port));
    auto status = agent.wait_exit(20s);
    ::close(fd);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exited(1));
    auto line = agent.wait_for_stderr_line("Failed to bind to", 2s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("Failed to bind to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << *line;
  }
}

TEST(AgentLifecycle, LaunchPipesStopTheAgent) {
  struct Case {
    const char* name;
    const char* foreground;
    const char* broker;
    bool write_byte;
  } cases[] = {
      {"foreground pipe closed", "1", nullptr, false},
      {"foreground pipe byte", "1", nullptr, true},
      {"broker pipe closed", nullptr, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = testkit::free_port();
    auto opts = agent_options(port);
    if (c.foreground) opts.set_env["VIRELANT_FOREGROUND_PARENT_PIPE"] = c.foreground;
    if (c.broker) opts.set_env["VIRELANT_BROKER_PIPE"] = c.broker;
    auto agent = start(opts);
    ASSERT_TRUE(testkit::wait_until_listening(port, 20s));
    if (c.write_byte) {
      agent.write_stdin("x");
    } else {
      agent.close_stdin();
    }
    expect_stop_banner_then_exit_zero(agent);
  }
}

TEST(AgentLifecycle, MarkerOtherThanOneLeavesStandardInputAlone) {
  auto port = testkit::free_port();
  auto opts = agent_options(port);
  opts.set_env["VIRELANT_FOREGROUND_PARENT_PIPE"] = "true";
  auto agent = start(opts);
  ASSERT_TRUE(testkit::wait_until_listening(port, 20s));
  agent.close_stdin();
  EXPECT_FALSE(agent.wait_exit(1500ms).has_value()) << "closing stdin stopped the agent";
  agent.send_signal(SIGTERM);
  expect_stop_banner_then_exit_zero(agent);
}

TEST(AgentLifecycle, DailyLogFilesInLogDir) {
  auto port = testkit::free_port();
  testkit::TempDir logs;
  // Nine old files: after start-up at most eight remain, today's included.
  for (int day = 1; day <= 9; ++day) {
    std::ofstream(logs / ("agent.log.2020-01-0" + std::to_string(day))) << "old\n";
  }
  auto opts = agent_options(port);
  opts.set_env["VIRELANT_LOG_DIR"] = logs.path().string();
  auto agent = start(opts);
  ASSERT_TRUE(testkit::wait_until_listening(port, 20s));
  ASSERT_TRUE(wait_for_log(logs.path(), "Upload body limit"));
  agent.send_signal(SIGTERM);
  expect_stop_banner_then_exit_zero(agent);

  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char today[32];
  std::strftime(today, sizeof today, "agent.log.%Y-%m-%d", &utc);
  int count = 0;
  for (const auto& e : fs::directory_iterator(logs.path())) {
    if (e.path().filename().string().rfind("agent.log", 0) == 0) ++count;
  }
  EXPECT_LE(count, 8);
  auto text = testkit::read_file(logs / today);
  ASSERT_TRUE(text.has_value()) << "no file " << today;
  EXPECT_EQ(text->find('\x1b'), std::string::npos) << "escape bytes under NO_COLOR";
  std::regex line_start(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  std::istringstream in(*text);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_search(line, line_start)) << line;
    ++lines;
  }
  EXPECT_GT(lines, 2);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
