#pragma once
#include <optional>
#include <string>

namespace virelant {

// Addresses found on this computer's interfaces at start-up.
struct DetectedIps {
  std::optional<std::string> tailscale;     // first "100." address
  std::optional<std::string> same_network;  // first private-range address
};

}  // namespace virelant
