// The real agent's desktop channels: the file bridge and the credential
// socket in the per-user folder, started by the bridge switch; a second
// agent of the same user runs without the socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kBridgeOn = {{"VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED", "1"},
                                                      {"VIRELANT_DIRECT_ACCESS_ENABLED", "1"},
                                                      {"VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED", "1"},
                                                      {"VIRELANT_PROBE_ENABLED", "1"}};

TEST(DesktopChannels, BridgeAndCredentialSocketOfTheRealAgent) {
  std::string why;
  auto agent = testkit::LocalAgent::start(&why, kBridgeOn);
  if (!agent) GTEST_SKIP() << why;
  const fs::path folder = agent->process().home() / "Library/Application Support/Virelant";
  const fs::path socket = folder / "direct-access-credential.sock";
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(fs::symlink_status(socket)); }, 10s))
      << agent->logs();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file bridge answers a status request.
  ASSERT_TRUE(
      testkit::write_file(folder / "request.tmp", R"({"request_id":"e2e","operation":"get_status"})"));
  fs::rename(folder / "request.tmp", folder / "direct-access-desktop-request.json");
  const fs::path response = folder / "direct-access-desktop-response.json";
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(response); }, 10s)) << agent->logs();
  EXPECT_EQ(testkit::read_file(response).value_or(""),
            R"({"request_id":"e2e","kind":"status","configured":false,"activation_requested":false,)"
            R"("active":false,"canonical_endpoint":null,"verified_at":null,"connection_security":null,)"
            R"("entrance_configured":false,"validator_enrolled":false,"validator_online":false})");

  // A client that sends nothing holds the socket for at most 5 seconds; the
  // next one is served after it.
  const int silent = testkit::connect_unix(socket);
  ASSERT_GE(silent, 0);
  const int next = testkit::connect_unix(socket);
  ASSERT_GE(next, 0);
  const std::string request = R"({"operation":"regenerate_pairing_code"})";
  ASSERT_EQ(::write(next, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(next, SHUT_WR);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testkit::read_until_closed(next, 8s),
            R"({"status":"error","code":"pairing_not_required","message":"Pairing is not required for the )"
            R"(current Agent lifecycle."})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  EXPECT_EQ(testkit::read_until_closed(silent, 1s), "");
  ::close(silent);
  ::close(next);
  EXPECT_TRUE(
      agent->wait_for_log("Direct Access credential transport request failed: credential request timed out"));

  // A second agent of the same user finds the socket live and goes on without it.
  auto env = kBridgeOn;
  env["HOME"] = agent->process().home().string();
  auto second = testkit::LocalAgent::start(&why, env);
  ASSERT_TRUE(second) << why;
  EXPECT_TRUE(agent->wait_for_log(
      "Direct Access credential transport unavailable: credential socket is already active"))
      << agent->logs();
  EXPECT_TRUE(second->process().running());
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
