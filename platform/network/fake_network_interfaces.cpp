/*
 * Serves interface names and first addresses from an in-memory table, with one mutex guarding both
 * the table and the query counter so that a test can swap the table while another thread reads it.
 */
#include "platform/network/fake_network_interfaces.hpp"

namespace virelant::platform::network {

void FakeNetworkInterfaces::set(std::vector<Interface> interfaces) {
  std::lock_guard lock(mutex_);
  interfaces_ = std::move(interfaces);
}

int FakeNetworkInterfaces::address_queries() const {
  std::lock_guard lock(mutex_);
  return address_queries_;
}

std::vector<std::string> FakeNetworkInterfaces::interface_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(interfaces_.size());
  for (const auto& interface : interfaces_) {
    if (interface.listed) names.push_back(interface.name);
  }
  return names;
}

std::optional<std::string> FakeNetworkInterfaces::first_ipv4_address(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // Counted before the search, so a query for an unknown name, or for an interface without
  // addresses, raises the count too.
  ++address_queries_;
  for (const auto& interface : interfaces_) {
    if (interface.name == name) {
      if (interface.ipv4.empty()) return std::nullopt;
      return interface.ipv4.front();
    }
  }
  return std::nullopt;
}

}  // namespace virelant::platform::network
