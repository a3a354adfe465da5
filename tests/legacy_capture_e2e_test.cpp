// The legacy capture back end writes the screen to a file for every frame:
// none of those files may outlive its reading, not even when the agent is
// killed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace virelant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::LocalAgent;

// The capture folders of the agent with `pid` under `base`.
std::vector<fs::path> capture_folders(const fs::path& base, pid_t pid) {
  std::vector<fs::path> out;
  std::error_code ec;
  const std::string prefix = "virelant-capture-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator(base, ec))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

std::vector<fs::path> images_under(const fs::path& base) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".jpg") out.push_back(it->path());
  }
  return out;
}

TEST(LegacyCaptureE2e, AKilledAgentLeavesNoScreenImageOnceRestarted) {
  // The agents' temporary folder: a private one, so other tests' agents do not count.
  testkit::TempDir tmp("virelant-legacy-e2e");
  const std::map<std::string, std::string> env = {{"VIRELANT_CAPTURE_BACKEND", "legacy"},
                                                  {"TMPDIR", tmp.path().string()}};
  std::string why;
  auto first = LocalAgent::start(&why, env);
  if (!first) GTEST_SKIP() << "no Local agent here: " << why;
  ASSERT_TRUE(first->wait_for_log("[screen-capture] backend=legacy"));
  const pid_t killed_pid = first->process().pid();
  ASSERT_TRUE(
      testkit::wait_until([&] { return !capture_folders(tmp.path(), killed_pid).empty(); }, 10s, 20ms));
  {  // Frames flow: screenshots were taken and read.
    auto viewer = first->connect_viewer(&why);
    ASSERT_TRUE(viewer) << why;
    ASSERT_TRUE(viewer->wait_for_message([](const testkit::WsMessage& m) { return m.binary; }, 10s));
  }
  ASSERT_TRUE(first->process().send_signal(SIGKILL));
  ASSERT_TRUE(first->process().wait_exit(10s));
  // A killed agent cleans nothing up; at most the one screenshot being taken
  // at that instant can be left (each one is removed as soon as it is read).
  const auto left = capture_folders(tmp.path(), killed_pid);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_LE(images_under(left.front()).size(), 1u);

  // The next start removes what the killed agent left.
  auto second = LocalAgent::start(&why, env);
  ASSERT_TRUE(second) << why;
  ASSERT_TRUE(second->wait_for_log("[screen-capture] backend=legacy"));
  EXPECT_TRUE(testkit::wait_until([&] { return !fs::exists(left.front()); }, 10s, 20ms)) << left.front();
  const pid_t second_pid = second->process().pid();
  EXPECT_EQ(capture_folders(tmp.path(), second_pid).size(), 1u);

  // After a normal stop nothing is left at all.
  ASSERT_TRUE(second->process().send_signal(SIGTERM));
  ASSERT_TRUE(second->process().wait_exit(15s));
  EXPECT_TRUE(images_under(tmp.path()).empty());
  EXPECT_TRUE(capture_folders(tmp.path(), second_pid).empty());
}

}  // namespace
}  // namespace virelant
