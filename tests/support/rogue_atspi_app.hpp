// An application of the tests' own on a session's accessibility bus
// (rogue_atspi_app.py) that answers whatever the test sets, as a hostile
// program of the user could.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "tests/support/accessibility_session.hpp"
#include "tests/support/child_process.hpp"

namespace virelant::testkit {

class RogueAtspiApp {
 public:
  // Embedded with the session's registry; its application object answers
  // `child_count` children, all the same inactive window.
  static std::expected<RogueAtspiApp, std::string> start(const AccessibilitySession& session,
                                                         std::int64_t child_count);

  // One command of the script (see rogue_atspi_app.py) and its answer.
  std::expected<nlohmann::json, std::string> command(const nlohmann::json& request);
  // How often each method and property was asked for; 0 when it was not.
  std::int64_t calls(const std::string& method);

  ChildProcess& process() { return process_; }

 private:
  explicit RogueAtspiApp(ChildProcess process) : process_(std::move(process)) {}
  ChildProcess process_;
};

}  // namespace virelant::testkit
