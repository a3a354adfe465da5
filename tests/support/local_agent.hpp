// The agent in Local access mode under the test's private X display, with
// Viewers connected over loopback: the usual start of a Viewer-facing
// end-to-end test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/ws_client.hpp"

namespace virelant::testkit {

class LocalAgent {
 public:
  // Nothing when the agent cannot start here (the reason in `why`).
  // `launcher`: a program and its arguments that run the agent, such as
  // {"prlimit", "--nofile=1024:1024"}; it must exec the agent, so that the
  // child's pid is the agent's.
  static std::optional<LocalAgent> start(std::string* why, const std::map<std::string, std::string>& env = {},
                                         const std::vector<std::string>& launcher = {});

  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return child_; }
  // The X display the agent works on.
  const std::string& display() const { return display_; }

  // Every log line written so far (all log files).
  std::string logs() const;
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;

  // A Viewer past the handshake ("session_auth_ok" taken); its first
  // presence update is left in the queue.
  std::optional<WsClient> connect_viewer(std::string* why = nullptr, const std::string& target = "/ws");

 private:
  LocalAgent(ChildProcess child, std::uint16_t port, std::string display)
      : child_(std::move(child)), port_(port), display_(std::move(display)) {}
  ChildProcess child_;
  std::uint16_t port_ = 0;
  std::string display_;
};

// The next text message whose "type" is `type`, skipping others.
std::optional<nlohmann::json> next_of_type(WsClient& ws, std::string_view type,
                                           std::chrono::milliseconds timeout = 5s);

// This Viewer's id in the roster, from its next presence update ("" when
// none comes).
std::string own_id(WsClient& ws);

}  // namespace virelant::testkit

// `LocalAgent& var`, started with the optional environment; the test is
// skipped when no agent can start here.
#define LOCAL_AGENT_OR_SKIP(var, ...)                                                             \
  std::string why_##var;                                                                          \
  auto var##_opt = ::virelant::testkit::LocalAgent::start(&why_##var __VA_OPT__(, ) __VA_ARGS__); \
  if (!var##_opt) GTEST_SKIP() << "no Local agent here: " << why_##var;                           \
  ::virelant::testkit::LocalAgent& var = *var##_opt
