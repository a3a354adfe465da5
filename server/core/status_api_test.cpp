/*
 * Checks the status record from its parts up to the whole answer. Table tests cover the model-name
 * parser and the order of the device-name fallbacks, with a fake standing in for the external
 * programs. The fixture then sends requests through the real handler and compares headers and
 * body, for a plain request, for two requests with changes between them, and for an entrance
 * visitor. Two of its tests change a process-wide environment variable, so each sets or clears it
 * before relying on it.
 */
#include "server/core/status_api.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/system_programs/fake_system_programs.hpp"
#include "platform/system_programs/system_programs.hpp"
#include "server/core/app_state.hpp"
#include "server/http/testing.hpp"

namespace virelant {
namespace {

using platform::system_programs::FakeSystemPrograms;

// Must stay equal to the arguments device_name passes, because the fake's answers are set for a
// program together with its arguments.
const std::vector<std::string> kProfilerArgs = {"SPHardwareDataType", "-detailLevel", "mini"};

TEST(StatusResponse, KeysKeepTheirDeclaredOrder) {
  StatusResponse r;
  std::vector<std::string> keys;
  // Held in a variable because items() only refers to the object; a temporary in the loop header
  // could be destroyed before the loop body runs.
  const auto json = r.to_json();
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"auth_required", "access_mode", "max_upload_size_mb",
                                            "max_upload_files", "device_name", "os_name", "os_version",
                                            "background_agent_launch", "target_id", "agent_instance_id",
                                            "reboot_reconnect_available", "proxy_ingress_status"}));
  // A default record has no device name, and the key must be there with null and not be left out.
  EXPECT_TRUE(r.to_json()["device_name"].is_null());
  EXPECT_EQ(r.to_json()["os_name"], "macOS");
}

TEST(ModelName, FirstModelNameLineWithANonEmptyName) {
  struct Case {
    const char* output;
    std::optional<std::string> expected;
  };
  // The second row shows a label followed only by spaces being passed over for the next one, the
  // fourth that the match is case-sensitive, and the fifth that a carriage return does not end up
  // in the name.
  const Case cases[] = {
      {"Hardware:\n\n    Hardware Overview:\n\n      Model Name: MacBook Pro\n      Model Identifier: "
       "Mac15,3\n",
       "MacBook Pro"},
      {"      Model Name:   \n      Model Name: Mac mini\n", "Mac mini"},
      {"Model Name:\nModel Name:\t\n", std::nullopt},
      {"model name: lower case\n", std::nullopt},
      {"Chip: Apple M3\r\n  Model Name: iMac\r\n", "iMac"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_name_from_hardware_overview(c.output), c.expected) << c.output;
  }
}

TEST(DeviceName, FallsBackFromModelToComputerToHostName) {
  struct Case {
    const char* label;
    // What each program answers; nullopt stands for a program that gave no output.
    std::optional<std::string> profiler, computer, host;
    std::optional<std::string> expected;
  };
  // The second and third rows reach the computer name by different routes: a profiler answer
  // without a model line, and no profiler answer at all.
  const Case cases[] = {
      {"model", "Model Name: Mac Studio", "Desk", "desk.local", "Mac Studio"},
      {"no model line", "Chip: M2", "Desk", "desk.local", "Desk"},
      {"profiler failed", std::nullopt, "Desk", "desk.local", "Desk"},
      {"host name", std::nullopt, std::nullopt, "desk.local", "desk.local"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fake for each row, so answers from one case cannot carry over into the next.
    FakeSystemPrograms programs;
    programs.set("system_profiler", kProfilerArgs, c.profiler);
    programs.set("scutil", {"--get", "ComputerName"}, c.computer);
    programs.set("hostname", {}, c.host);
    EXPECT_EQ(device_name(programs), c.expected) << c.label;
  }
}

class StatusDispatch : public ::testing::Test {
 protected:
  // Gives the fields distinct values, so that one copied into the wrong key shows up in the body
  // comparison.
  StatusDispatch() {
    state_.access_mode = AccessMode::SameNetwork;
    state_.access_mode_label = "Same Network";
    state_.mode_requires_pairing = true;
    state_.upload_max_file_bytes = 50ull * 1048576 + 1048575;  // rounds down to 50
    state_.upload_max_files = 5;
    state_.target_id = "0190a6b2-0000-7000-8000-000000000001";
    state_.agent_instance_id = "0190a6b2-0000-7000-8000-000000000002";
    state_.proxy_ingress_diagnostic = std::make_shared<proxy_ingress::ProxyIngressDiagnostic>();
    // A model name found here ends the search, so scutil and hostname need no answers.
    programs_.set("system_profiler", kProfilerArgs, "Model Name: MacBook Air");
    programs_.set("sw_vers", {"-productVersion"}, "14.5");
  }

  // Runs the coroutine to its end before returning, so the references it takes to the fixture's
  // members and to the context stay valid throughout.
  http::Response dispatch(const request_security::RequestSecurityContext& context) {
    return http::testing::run_sync(status_dispatch(state_, context, programs_));
  }

  AppState state_;
  FakeSystemPrograms programs_;
};

TEST_F(StatusDispatch, LocalRequestGetsIdentityHeadersAndTheFullRecord) {
  ::unsetenv("VIRELANT_BACKGROUND_AGENT_LAUNCH");
  state_.proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::BindFailed);
  // A default context carries no entrance authorization, so this takes the full-record path.
  const auto r = dispatch({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("x-virelant-agent"), "1");
  EXPECT_EQ(r.headers.get("x-virelant-agent-pid"), std::to_string(::getpid()));
  EXPECT_EQ(r.headers.get("content-type"), "application/json");

  const auto body = nlohmann::json::parse(r.body_text());
  // Both sides are plain json objects, whose comparison ignores key order; the order is covered by
  // the StatusResponse test above.
  EXPECT_EQ(body, nlohmann::json::parse(R"({
    "auth_required": true, "access_mode": "Same Network", "max_upload_size_mb": 50, "max_upload_files": 5,
    "device_name": "MacBook Air", "os_name": "macOS", "os_version": "14.5", "background_agent_launch": false,
    "target_id": "0190a6b2-0000-7000-8000-000000000001", "agent_instance_id": "0190a6b2-0000-7000-8000-000000000002",
    "reboot_reconnect_available": false, "proxy_ingress_status": "bind_failed"})"));
}

// Changes the environment, a program's answer and the ingress state between two requests; a value
// cached from the first would fail the second half of the checks.
TEST_F(StatusDispatch, EnvironmentAndProgramsAreReadAtEveryRequest) {
  ::setenv("VIRELANT_BACKGROUND_AGENT_LAUNCH", "1", 1);
  auto first = nlohmann::json::parse(dispatch({}).body_text());
  ::unsetenv("VIRELANT_BACKGROUND_AGENT_LAUNCH");
  programs_.set("sw_vers", {"-productVersion"}, std::nullopt);
  state_.proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::Ready);
  auto second = nlohmann::json::parse(dispatch({}).body_text());

  EXPECT_EQ(first["background_agent_launch"], true);
  EXPECT_EQ(second["background_agent_launch"], false);
  EXPECT_EQ(first["os_version"], "14.5");
  // A failing sw_vers turns into null and does not fail the request.
  EXPECT_TRUE(second["os_version"].is_null());
  // The fixture's diagnostic has not been set at this point, so the first answer shows its initial
  // state.
  EXPECT_EQ(first["proxy_ingress_status"], "unavailable");
  EXPECT_EQ(second["proxy_ingress_status"], "ready");
}

TEST_F(StatusDispatch, EntranceVisitorLearnsNothingAboutTheComputer) {
  request_security::RequestSecurityContext context;
  // This flag alone selects the short answer; the state and the fake programs are the same as in
  // the tests above.
  context.entrance.authorized = true;
  const auto r = dispatch(context);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_text(), R"({"status":"ok"})");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  // The identity headers would give away the agent and its process id, so they must be missing as
  // well as the record.
  EXPECT_FALSE(r.headers.contains("x-virelant-agent"));
  EXPECT_FALSE(r.headers.contains("x-virelant-agent-pid"));
  EXPECT_TRUE(programs_.calls().empty()) << "no program runs for a visitor";
}

}  // namespace
}  // namespace virelant
