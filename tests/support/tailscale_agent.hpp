// The agent in Tailscale access mode inside a network namespace whose veth
// holds a CGNAT address, with the pairing code read from its banner.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/net_namespace.hpp"

namespace virelant::testkit {

struct TailscaleAgent {
  NetNamespace ns;
  ChildProcess agent;
  std::string host;
  std::uint16_t port = 19826;
  std::string code;  // the pairing code of the banner

  // Nothing when no namespace or agent can be had here (the reason in `why`).
  // `env` is added to the agent's environment.
  static std::optional<TailscaleAgent> start(std::string* why, const std::string& ns_name,
                                             const std::string& host,
                                             const std::map<std::string, std::string>& env = {});

  // One HTTP request from inside the namespace.
  HttpResponse request(const std::string& method, const std::string& target, HttpHeaders headers = {},
                       const std::string& body = {});
  HttpResponse pair(const std::string& pairing_code);
  std::string origin() const { return "http://" + host + ":" + std::to_string(port); }
};

}  // namespace virelant::testkit
