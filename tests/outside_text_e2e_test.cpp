// Text from outside the agent in its log: what a Controller sends on /ws and
// what the owner puts in settings can neither forge a line, nor reach the
// terminal that follows the log, nor make the log grow with its size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "shared/base/settings.hpp"
#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::LocalAgent;
using testkit::next_of_type;

constexpr std::string_view kForgedStamp = "2026-12-25T00:00:00.000000Z";

// What is wrong with one line (without its line feed), or nothing.
std::string fault_of(std::string_view line) {
  if (line.starts_with(kForgedStamp)) return "a line begins with the forged time stamp";
  if (line.size() > 4096) return "a line of " + std::to_string(line.size()) + " bytes";
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) return "raw control byte " + std::to_string(c);
    if (c == 0xFF) return "raw byte 255";
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return "raw C1 control";
  }
  for (const std::string_view hidden :
       {"\u202e", "\u2066", "\u200b", "\ufeff", "\u00ad", "\u180e", "\ufff9", "\U000e0001"}) {
    if (line.find(hidden) != std::string_view::npos) return "raw bidi or invisible character";
  }
  return {};
}

// The first fault of any line of `text`, with the line's start.
std::string fault_in(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (auto fault = fault_of(line); !fault.empty())
      return fault + " in: " + std::string(line.substr(0, 120));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::string fault_in_stderr(testkit::ChildProcess& process) {
  for (const auto& line : process.stderr_lines()) {
    if (auto fault = fault_of(line); !fault.empty())
      return fault + " on standard error: " + line.substr(0, 120);
  }
  return {};
}

// 100 KB that would forge a line and act on a terminal.
std::string hostile_value() {
  std::string value(100 * 1024, 'v');
  value.replace(0, 60,
                "/x\n2026-12-25T00:00:00.000000Z ERROR virelant_server: \x1b]0;t\x07\xc2\x9b\xe2\x80\xae");
  return value;
}

// Takes control for `ws`, the only Viewer; true once the roster says so.
bool take_control(testkit::WsClient& ws) {
  if (!ws.send_text(R"({"type":"request_control"})")) return false;
  for (int i = 0; i < 10; ++i) {
    auto presence = next_of_type(ws, "presence_update");
    if (!presence) return false;
    if (!(*presence)["controllerSessionId"].is_null()) return true;
  }
  return false;
}

#define CONTROLLER(var, agent)                         \
  std::string why_##var;                               \
  auto var##_opt = (agent).connect_viewer(&why_##var); \
  ASSERT_TRUE(var##_opt) << why_##var;                 \
  testkit::WsClient& var = *var##_opt;                 \
  ASSERT_TRUE(take_control(var))

TEST(OutsideTextE2e, AControllersTextCannotForgeALineOrReachTheTerminal) {
  LOCAL_AGENT_OR_SKIP(agent);
  CONTROLLER(ctl, agent);
  const std::string forged = std::string("x\n") + std::string(kForgedStamp) +
                             " ERROR virelant_server: forged by a client\x1b]0;pwned\x07\x1b[2J"
                             "\u009b2J\u202eevil\u2066\u200b\ufeff\u00ad\u180e\ufff9\U000e0001";
  // One connection's input runs in order: the key is handled before the type is logged.
  ASSERT_TRUE(ctl.send_text(json{{"type", "keydown"}, {"key", "\x1b[2J\u009b"}}.dump()));
  ASSERT_TRUE(ctl.send_text(json{{"type", forged}}.dump()));
  ASSERT_TRUE(
      agent.wait_for_log("Unknown message type: x\\n2026-12-25T00:00:00.000000Z ERROR virelant_server: "
                         "forged by a client\\u{1b}]0;pwned\\u{7}\\u{1b}[2J\\u{9b}2J\\u{202e}evil"
                         "\\u{2066}\\u{200b}\\u{feff}\\u{ad}\\u{180e}\\u{fff9}\\u{e0001}"));
  const auto logs = agent.logs();
  EXPECT_EQ(fault_in(logs), "");
  EXPECT_EQ(fault_in_stderr(agent.process()), "");
}

TEST(OutsideTextE2e, AFloodOfHugeUnknownTypesGrowsTheLogByLittle) {
  LOCAL_AGENT_OR_SKIP(agent);
  CONTROLLER(ctl, agent);
  ASSERT_TRUE(agent.wait_for_log("Session connected: "));
  const auto before = agent.logs().size();
  const auto start = std::chrono::steady_clock::now();
  const std::string huge = json{{"type", std::string(1 << 20, 'u') + "\x1b[2J"}}.dump();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(ctl.send_text(huge, 30s)) << "message " << i;
  // One connection's input runs in order: once a later message is written,
  // the flood has been read. Repeats of it are coalesced until one is due.
  const bool done = testkit::wait_until(
      [&] {
        (void)ctl.send_text(R"({"type":"after-the-flood"})");
        return agent.logs().find("Unknown message type: after-the-flood") != std::string::npos;
      },
      120s, 300ms);
  ASSERT_TRUE(done);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const auto logs = agent.logs();
  EXPECT_LT(logs.size() - before, 2'000'000u);
  // Coalesced: ten lines at first, then at most three a second with the
  // count left out.
  std::size_t lines = 0;
  for (auto at = logs.find("Unknown message type: uuuu"); at != std::string::npos;
       at = logs.find("Unknown message type: uuuu", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 10 + 3 * static_cast<std::size_t>(seconds + 1) + 1) << "over " << seconds << " s";
  EXPECT_NE(logs.find(" suppressed="), std::string::npos);
  EXPECT_NE(logs.find("\u2026 (1048580 bytes)"), std::string::npos);
  EXPECT_EQ(fault_in(logs), "");
}

TEST(OutsideTextE2e, LongHostileSettingValuesGiveShortCleanLines) {
  const std::string hostile = hostile_value();
  std::string not_text = hostile;
  not_text[100] = '\xff';
  LOCAL_AGENT_OR_SKIP(agent, {{"VIRELANT_STATIC_DIR", hostile},
                              {"VIRELANT_AUDIO_BACKEND", hostile},
                              {"VIRELANT_PRIVACY_OVERLAY_HOST", hostile},
                              {"VIRELANT_TARGET_FPS", not_text}});
  EXPECT_TRUE(agent.wait_for_log("Static assets: /x\\n2026-12-25T00:00:00.000000Z ERROR"));
  EXPECT_TRUE(
      agent.wait_for_log("[privacy-screen] unavailable: VIRELANT_PRIVACY_OVERLAY_HOST does not point to"));
  const auto logs = agent.logs();
  EXPECT_NE(logs.find("SPA index.html not found at /x\\n"), std::string::npos);
  EXPECT_NE(logs.find("unknown audio backend '/x\\n"), std::string::npos);
  EXPECT_EQ(fault_in(logs), "");
  // Settings read before the log is set up warn on standard error.
  const std::string warning = "VIRELANT_TARGET_FPS=\"/x\\n2026";
  bool warned = logs.find(warning) != std::string::npos;
  for (const auto& line : agent.process().stderr_lines())
    warned = warned || line.find(warning) != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_EQ(fault_in_stderr(agent.process()), "");
}

// One agent start for each setting the agent reads from its environment,
// that setting at the hostile value: whether the agent serves, warns or
// stops, its log and its standard streams stay clean and short.
TEST(OutsideTextE2e, EverySettingAtAHostileValueGivesCleanShortLines) {
  auto xvfb = testkit::Xvfb::shared();
  if (!xvfb) GTEST_SKIP() << "no X display: " << xvfb.error();
  const auto binary = testkit::server_binary();
  if (!binary) GTEST_SKIP() << "agent binary not found";
  // An unusable port gives the default one: in a namespace of its own, it
  // cannot meet another test's agent there.
  std::string why_no_namespace;
  const auto ns = testkit::NetNamespace::create("vl-text", "", &why_no_namespace);
  const std::string hostile = hostile_value();
  int started = 0;
  for (const auto& described : base::all_settings()) {
    const auto& info = *described.info;
    if (info.source != base::SettingSource::Environment || !(info.read_by & base::program::kAgent)) continue;
    const bool port = info.name == "VIRELANT_PORT";
    if (port && !ns) {
      ADD_FAILURE() << "VIRELANT_PORT left out: no network namespace: " << why_no_namespace;
      continue;
    }
    testkit::ChildOptions opts;
    opts.program = binary->string();
    for (const auto& other : base::all_settings()) {
      if (other.info->source == base::SettingSource::Environment)
        opts.unset_env.emplace_back(other.info->name);
    }
    if (port) opts.netns = ns->name();
    opts.set_env["VIRELANT_ACCESS_MODE"] = "local";
    opts.set_env["VIRELANT_PORT"] = std::to_string(testkit::free_port());
    opts.set_env["NO_COLOR"] = "1";
    opts.set_env["DISPLAY"] = (*xvfb)->display();
    opts.set_env[std::string(info.name)] = hostile;
    auto child = testkit::ChildProcess::start(std::move(opts));
    ASSERT_TRUE(child) << child.error();
    // Serving (its address on standard output), stopped, or still on its
    // way after a while: each has said what it says by then.
    const auto serving = [&] {
      for (const auto& line : child->stdout_lines())
        if (line.find("http://") != std::string::npos) return true;
      return false;
    };
    (void)testkit::wait_until([&] { return !child->running() || serving(); }, 10s, 50ms);
    (void)child->kill();
    ++started;
    std::string logs;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(child->home() / "Library/Logs/Virelant", ec)) {
      if (auto text = testkit::read_file(entry.path())) logs += *text;
    }
    EXPECT_EQ(fault_in(logs), "") << info.name;
    EXPECT_EQ(fault_in_stderr(*child), "") << info.name;
    for (const auto& line : child->stdout_lines()) EXPECT_EQ(fault_of(line), "") << info.name << ": " << line;
    if (port) {
      EXPECT_NE(logs.find("VIRELANT_PORT=\"/x\\n2026"), std::string::npos) << logs.substr(0, 2000);
    }
  }
  EXPECT_GT(started, 40);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
