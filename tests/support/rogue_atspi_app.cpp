/*
 * Starts a Python application inside an accessibility session and talks to it in JSON lines: one
 * request on its stdin, one answer on its stdout. start() returns once the script has printed
 * "ready", so command() and calls() find it embedded. Errors from a failed start or a missing
 * answer carry the script's stderr.
 */
#include "tests/support/rogue_atspi_app.hpp"

#ifndef VIRELANT_TEST_SUPPORT_DIR
#error "VIRELANT_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace virelant::testkit {

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

std::expected<RogueAtspiApp, std::string> RogueAtspiApp::start(const AccessibilitySession& session,
                                                               std::int64_t child_count) {
  // Debian's own interpreter: python3-gi is installed for it.
  auto options = session.session_program("/usr/bin/python3");
  options.args = {std::string(VIRELANT_TEST_SUPPORT_DIR) + "/rogue_atspi_app.py",
                  std::to_string(child_count)};
  // command() writes its requests to this pipe.
  options.stdin_mode = StreamMode::pipe;
  auto child = ChildProcess::start(std::move(options));
  if (!child) return std::unexpected(child.error());
  RogueAtspiApp app(std::move(*child));
  if (!app.process_.wait_for_stdout_line([](std::string_view l) { return l == "ready"; }, 30s))
    return std::unexpected("the application never embedded itself: " + joined(app.process_.stderr_lines()));
  return app;
}

// Answers carry no id and are matched to requests by order alone, so send one command at a time.
// dump() without indentation escapes newlines inside strings, which keeps each request on one
// line.
std::expected<nlohmann::json, std::string> RogueAtspiApp::command(const nlohmann::json& request) {
  if (!process_.write_stdin(request.dump() + "\n")) return std::unexpected("the application is gone");
  auto line = process_.next_stdout_line(10s);
  if (!line)
    return std::unexpected("no answer to " + request.dump() + ": " + joined(process_.stderr_lines()));
  // With exceptions turned off, bad JSON comes back as a discarded value and is reported as an
  // error.
  auto answer = nlohmann::json::parse(*line, nullptr, false);
  if (answer.is_discarded()) return std::unexpected("not JSON: " + *line);
  return answer;
}

// A failed command also yields 0. For the answer {"calls": {"GetRole": 3}}, "GetRole" gives 3 and
// a name not listed gives 0.
std::int64_t RogueAtspiApp::calls(const std::string& method) {
  auto answer = command({{"calls", true}});
  if (!answer || !answer->contains("calls")) return 0;
  return (*answer)["calls"].value(method, std::int64_t{0});
}

}  // namespace virelant::testkit
