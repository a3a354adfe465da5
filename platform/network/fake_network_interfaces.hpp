#pragma once
// A deterministic table of interfaces for tests; may be changed while
// another thread reads it.
#include <mutex>
#include <utility>

#include "platform/network/network_interfaces.hpp"

namespace virelant::platform::network {

class FakeNetworkInterfaces final : public NetworkInterfaces {
 public:
  struct Interface {
    std::string name;
    std::vector<std::string> ipv4;  // in order; the first one counts
    bool listed = true;             // false: absent from interface_names but still queryable
  };

  FakeNetworkInterfaces() = default;
  explicit FakeNetworkInterfaces(std::vector<Interface> interfaces) : interfaces_(std::move(interfaces)) {}

  void set(std::vector<Interface> interfaces);
  // Number of first_ipv4_address calls so far.
  int address_queries() const;

  std::vector<std::string> interface_names() const override;
  std::optional<std::string> first_ipv4_address(std::string_view name) const override;

 private:
  mutable std::mutex mutex_;
  std::vector<Interface> interfaces_;
  mutable int address_queries_ = 0;
};

}  // namespace virelant::platform::network
