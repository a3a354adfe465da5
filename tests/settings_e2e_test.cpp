// Number settings at the far end of what can be written: the agent holds
// them to what it can count, says so once, and runs on through the control
// hand-off that uses them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::LocalAgent;
using testkit::next_of_type;
using testkit::own_id;
using testkit::WsClient;

// The next presence update whose session `id` has `field` equal to `want`.
bool presence_shows(WsClient& ws, const std::string& id, const char* field, const json& want) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = next_of_type(ws, "presence_update", 1s);
    if (!p) continue;
    for (const auto& s : (*p)["sessions"])
      if (s.value("id", "") == id && s.value(field, json()) == want) return true;
  }
  return false;
}

bool presence_without_controller(WsClient& ws) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = next_of_type(ws, "presence_update", 1s);
    if (p && (*p)["controllerSessionId"].is_null()) return true;
  }
  return false;
}

TEST(SettingsE2e, HugeDurationsHoldWhileAControllerDropsAndAnotherAsks) {
  for (const std::string value : {"10000000000", "18446744073709551615"}) {
    SCOPED_TRACE(value);
    LOCAL_AGENT_OR_SKIP(agent, {{"VIRELANT_IDLE_SESSION_TIMEOUT_SECONDS", value},
                                {"VIRELANT_CONTROLLER_RELEASE_GRACE_SECONDS", value},
                                {"VIRELANT_CONTROL_REQUEST_TTL_SECONDS", value},
                                {"VIRELANT_JPEG_QUALITY", "100"}});
    for (const char* name :
         {"VIRELANT_IDLE_SESSION_TIMEOUT_SECONDS", "VIRELANT_CONTROLLER_RELEASE_GRACE_SECONDS",
          "VIRELANT_CONTROL_REQUEST_TTL_SECONDS"}) {
      EXPECT_TRUE(agent.wait_for_log(std::string(name) + "=\"" + value +
                                     "\" is outside 0 to 315360000; using 315360000 seconds"))
          << agent.logs();
    }
    EXPECT_TRUE(
        agent.wait_for_log("Remote capture: target=10 FPS, JPEG quality=100, binary WebSocket (image "
                           "updates hold VIRELANT_JPEG_QUALITY to 65-85: quality 85)"))
        << agent.logs();

    std::string why;
    auto admin = agent.connect_viewer(&why);
    ASSERT_TRUE(admin) << why;
    const std::string admin_id = own_id(*admin);
    auto controller = agent.connect_viewer(&why);
    ASSERT_TRUE(controller) << why;
    const std::string controller_id = own_id(*controller);
    ASSERT_TRUE(controller->send_text(R"({"type":"request_control"})"));
    ASSERT_TRUE(presence_shows(*admin, controller_id, "controlRole", "controller"));

    // A second Viewer asks while somebody holds control: its request is open
    // for the whole lifetime.
    auto asking = agent.connect_viewer(&why);
    ASSERT_TRUE(asking) << why;
    const std::string asking_id = own_id(*asking);
    ASSERT_TRUE(asking->send_text(R"({"type":"request_control"})"));
    EXPECT_TRUE(presence_shows(*admin, asking_id, "controlRequestStatus", "pending"));

    // The Controller's connection drops: its release grace begins.
    controller.reset();
    EXPECT_TRUE(agent.wait_for_log("Controller disconnected")) << agent.logs();
    EXPECT_TRUE(presence_without_controller(*admin));
    // And the waiting Viewer asks again, now that control is free.
    ASSERT_TRUE(asking->send_text(R"({"type":"request_control"})"));
    EXPECT_TRUE(presence_shows(*admin, asking_id, "controlRole", "controller"));

    EXPECT_TRUE(agent.process().running());
    EXPECT_FALSE(agent.logs().find("Controller released") != std::string::npos) << "the grace ended at once";
    for (const auto& line : agent.process().stderr_lines()) {
      EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
      EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
