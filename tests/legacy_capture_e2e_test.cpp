// The legacy capture back end runs the screenshot program for every frame:
// no image of the screen may outlive the agent, whenever it is killed, and
// no screenshot program may run on after it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::LocalAgent;

// Empty when the file is gone or cannot be read, as a /proc entry of a
// process that has just exited.
std::string read_all(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::exception&) {
    return {};
  }
}

// A JPEG by its name or its first bytes, anywhere under `base`.
std::vector<fs::path> images_under(const fs::path& base) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string head = read_all(it->path()).substr(0, 3);
    if (it->path().extension() == ".jpg" || head == "\xFF\xD8\xFF") out.push_back(it->path());
  }
  return out;
}

// Screenshot programs alive (not zombies) that run with our TMPDIR.
std::vector<pid_t> screenshot_programs(const fs::path& tmpdir) {
  std::vector<pid_t> out;
  const std::string needle = "TMPDIR=" + tmpdir.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = read_all(entry.path() / "comm");
    if (comm != "screencapture\n") continue;
    // A zombie's environment reads empty.
    const std::string environ = read_all(entry.path() / "environ");
    if (environ.find(needle + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(LegacyCaptureE2e, KillingTheAgentAtAnyMomentLeavesNoScreenImage) {
  testkit::TempDir tmp("virelant-legacy-e2e");
  const std::map<std::string, std::string> env = {
      {"VIRELANT_CAPTURE_BACKEND", "legacy"}, {"TMPDIR", tmp.path().string()}, {"VIRELANT_TARGET_FPS", "30"}};
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 300);
  int killed_during_a_screenshot = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string why;
    auto agent = LocalAgent::start(&why, env);
    if (!agent && round == 0) GTEST_SKIP() << "no Local agent here: " << why;
    ASSERT_TRUE(agent) << why;
    auto viewer = agent->connect_viewer(&why);
    ASSERT_TRUE(viewer) << why;
    ASSERT_TRUE(viewer->wait_for_message([](const testkit::WsMessage& m) { return m.binary; }, 15s))
        << "frames flow";
    // Half the rounds at a random moment, half while a screenshot is taken.
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    } else {
      ASSERT_TRUE(testkit::wait_until([&] { return !screenshot_programs(tmp.path()).empty(); }, 5s, 1ms));
    }
    killed_during_a_screenshot += !screenshot_programs(tmp.path()).empty();
    ASSERT_TRUE(agent->process().send_signal(SIGKILL));
    ASSERT_TRUE(agent->process().wait_exit(10s));
    EXPECT_TRUE(testkit::wait_until([&] { return screenshot_programs(tmp.path()).empty(); }, 3s))
        << "a screenshot program outlived the agent";
    // Whatever a surviving program would have written would show by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(images_under(tmp.path()), std::vector<fs::path>{});
  }
  EXPECT_GE(killed_during_a_screenshot, 5) << "the kills must catch screenshots being taken";
}

TEST(LegacyCaptureE2e, ANormalStopLeavesNothingEither) {
  testkit::TempDir tmp("virelant-legacy-e2e");
  std::string why;
  auto agent =
      LocalAgent::start(&why, {{"VIRELANT_CAPTURE_BACKEND", "legacy"}, {"TMPDIR", tmp.path().string()}});
  if (!agent) GTEST_SKIP() << "no Local agent here: " << why;
  ASSERT_TRUE(agent->wait_for_log("[screen-capture] backend=legacy"));
  {
    auto viewer = agent->connect_viewer(&why);
    ASSERT_TRUE(viewer) << why;
    ASSERT_TRUE(viewer->wait_for_message([](const testkit::WsMessage& m) { return m.binary; }, 15s));
  }
  ASSERT_TRUE(agent->process().send_signal(SIGTERM));
  ASSERT_TRUE(agent->process().wait_exit(15s));
  EXPECT_EQ(images_under(tmp.path()), std::vector<fs::path>{});
  EXPECT_TRUE(screenshot_programs(tmp.path()).empty());
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
