// The Python helpers of tests/support (the mock account service, the edge
// proxy): started with python3, each prints {"port": N} once it listens.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"

namespace virelant::testkit {

struct StartedScript {
  ChildProcess child;
  std::uint16_t port = 0;
};

// Runs tests/support/`script` with `args` (inside `netns` when given) and
// waits for its port line; `what` names it in the errors.
std::expected<StartedScript, std::string> start_support_script(std::string_view script,
                                                               std::vector<std::string> args,
                                                               const std::string& netns,
                                                               std::string_view what);

}  // namespace virelant::testkit
