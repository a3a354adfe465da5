/*
 * Launches a Python helper and waits for its first line of output, which must be a JSON object
 * with the port. The running child is returned together with that port, so a caller can connect at
 * once.
 */
#include "tests/support/support_script.hpp"

#include <nlohmann/json.hpp>

#ifndef VIRELANT_TEST_SUPPORT_DIR
#error "VIRELANT_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace virelant::testkit {

std::expected<StartedScript, std::string> start_support_script(std::string_view script,
                                                               std::vector<std::string> args,
                                                               const std::string& netns,
                                                               std::string_view what) {
  using namespace std::chrono_literals;
  ChildOptions options;
  options.program = "python3";
  options.args = {std::string(VIRELANT_TEST_SUPPORT_DIR) + "/" + std::string(script)};
  // Python passes whatever follows the script's path on to the script, so the caller's arguments
  // must come after it.
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.fresh_home = false;
  // Inherited, so a script's traceback shows up in the test's own output; the errors returned here
  // do not contain it.
  options.stderr_mode = StreamMode::inherit;
  options.netns = netns;
  auto child = ChildProcess::start(std::move(options));
  if (!child) return std::unexpected(child.error());
  const auto ready = child->next_stdout_line(20s);
  if (!ready) return std::unexpected(std::string(what) + " did not start");
  const auto line = nlohmann::json::parse(*ready, nullptr, false);
  // Text that does not parse yields a discarded value, which is not an object, so this check
  // covers bad JSON too.
  if (!line.is_object() || !line.contains("port")) return std::unexpected("unexpected first line: " + *ready);
  return StartedScript{std::move(*child), line.at("port").get<std::uint16_t>()};
}

}  // namespace virelant::testkit
