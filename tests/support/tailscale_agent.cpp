/*
 * Launches the server program inside a network namespace of its own and talks HTTP to it from
 * there. start() acquires a display, a namespace and a child process in that order, then reads the
 * pairing code off the child's standard output. The result owns the namespace and the child, and
 * request() reuses its host and port, so pair() needs nothing but a code.
 */
#include "tests/support/tailscale_agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/xvfb.hpp"

namespace virelant::testkit {

using std::chrono_literals::operator""s;

// `why` is written without a null check on failure, so it must point to a string.
std::optional<TailscaleAgent> TailscaleAgent::start(std::string* why, const std::string& ns_name,
                                                    const std::string& host,
                                                    const std::map<std::string, std::string>& env) {
  auto x = Xvfb::shared();
  if (!x) {
    *why = x.error();
    return std::nullopt;
  }
  auto ns = NetNamespace::create(ns_name, host + "/24", why);
  if (!ns) return std::nullopt;
  constexpr std::uint16_t kPort = 19826;
  ChildOptions opts;
  opts.program = server_binary().value_or("virelant-server");
  opts.unset_env = {"VIRELANT_ALLOW_TAILSCALE",
                    "VIRELANT_ALLOW_LAN",
                    "VIRELANT_LOG_FILE",
                    "VIRELANT_LOG_DIR",
                    "VIRELANT_FOREGROUND_PARENT_PIPE",
                    "VIRELANT_BROKER_PIPE",
                    "VIRELANT_TRUSTED_PROXY_IPS"};
  opts.set_env = {{"VIRELANT_ACCESS_MODE", "tailscale"},
                  {"VIRELANT_PORT", std::to_string(kPort)},
                  {"NO_COLOR", "1"},
                  {"DISPLAY", (*x)->display()}};
  // Entries here replace those above of the same name, but VIRELANT_PORT has to keep the value of
  // kPort, which request() dials.
  for (const auto& [k, v] : env) opts.set_env[k] = v;
  opts.netns = ns->name();
  auto child = ChildProcess::start(std::move(opts));
  if (!child) {
    *why = child.error();
    return std::nullopt;
  }
  TailscaleAgent out{std::move(*ns), std::move(*child), host, kPort, {}};
  // The awaited line has to come after the pairing code in the output, since the lines are taken
  // just once below.
  if (!out.agent.wait_for_stdout_line("  Press Ctrl+C to stop", 30s)) {
    *why = "the agent printed no banner";
    return std::nullopt;
  }
  const auto lines = out.agent.stdout_lines();
  const auto label = std::find(lines.begin(), lines.end(), "  Pairing code:");
  if (label == lines.end() || label + 1 == lines.end()) {
    *why = "no pairing code in the banner";
    return std::nullopt;
  }
  // Skips four characters and takes six: "    123456" gives "123456".
  out.code = (label + 1)->substr(4, 6);
  return out;
}

HttpResponse TailscaleAgent::request(const std::string& method, const std::string& target,
                                     HttpHeaders headers, const std::string& body) {
  HttpResponse out;
  std::string error;
  auto ran = ns.run_inside([&] {
    auto r = http_request(host, port, method, target, headers, body, 15s);
    if (r) {
      out = *r;
    } else {
      error = r.error();
    }
  });
  // EXPECT marks the test failed but lets it go on, so after a failure the caller gets a default
  // HttpResponse.
  EXPECT_TRUE(ran.has_value());
  EXPECT_TRUE(error.empty()) << error;
  return out;
}

HttpResponse TailscaleAgent::pair(const std::string& pairing_code) {
  return request("POST", "/api/pair", {{"Content-Type", "application/json"}},
                 nlohmann::json{{"code", pairing_code}}.dump());
}

}  // namespace virelant::testkit
