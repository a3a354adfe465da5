#pragma once
// The computer's network interfaces and their IPv4 addresses: the stand-in
// for `ifconfig -l` and `ifconfig NAME`.
//
// Linux (getifaddrs): names come in the kernel's interface order, and each
// interface's IPv4 addresses in the order the kernel reports them, which is
// the order they were added (the primary address first). Address labels such
// as "eth0:1" count as their device "eth0". The loopback interface is "lo",
// not "lo0"; callers that skip the loopback see it rejected by its 127.x
// address instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virelant::platform::network {

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Interface names in system order; empty when they cannot be listed.
  virtual std::vector<std::string> interface_names() const = 0;
  // The first IPv4 address of the interface in dotted decimal, or nothing
  // when it has none or does not exist.
  virtual std::optional<std::string> first_ipv4_address(std::string_view name) const = 0;
};

// Reads the live system through getifaddrs on every call.
class LinuxNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<std::string> interface_names() const override;
  std::optional<std::string> first_ipv4_address(std::string_view name) const override;
};

// The process-wide live implementation.
const NetworkInterfaces& system_network_interfaces();

}  // namespace virelant::platform::network
