/*
 * Answers both queries from the running system, reading it afresh on each call and caching
 * nothing. Names come from if_nameindex, with the getifaddrs list as a fallback, while addresses
 * come from getifaddrs alone. Both walks over that list reduce an entry's name to its device, so a
 * labelled address counts for the device that carries it.
 */
#include "platform/network/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace virelant::platform::network {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

IfaddrsList read_ifaddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nullptr;
  return IfaddrsList(list);
}

// "eth0:1" is an address label of "eth0".
std::string_view device_of(std::string_view ifa_name) {
  const auto colon = ifa_name.find(':');
  return colon == std::string_view::npos ? ifa_name : ifa_name.substr(0, colon);
}

}  // namespace

std::vector<std::string> LinuxNetworkInterfaces::interface_names() const {
  std::vector<std::string> names;
  // if_nameindex lists every interface in index order, addressed or not.
  if (struct if_nameindex* index = if_nameindex(); index != nullptr) {
    for (const struct if_nameindex* entry = index; entry->if_index != 0 && entry->if_name != nullptr;
         ++entry) {
      names.emplace_back(entry->if_name);
    }
    if_freenameindex(index);
    return names;
  }
  // Reached only when if_nameindex failed; if getifaddrs fails too, the list is null, the loop
  // does not run and the result is empty.
  const IfaddrsList list = read_ifaddrs();
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string device(device_of(entry->ifa_name));
    // The list has an entry per address, so one device can turn up repeatedly; keeping its first
    // sighting preserves the order.
    if (std::find(names.begin(), names.end(), device) == names.end()) names.push_back(device);
  }
  return names;
}

std::optional<std::string> LinuxNetworkInterfaces::first_ipv4_address(std::string_view name) const {
  const IfaddrsList list = read_ifaddrs();
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is checked before sa_family
    // is read.
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family != AF_INET) continue;
    if (device_of(entry->ifa_name) != name) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

const NetworkInterfaces& system_network_interfaces() {
  static const LinuxNetworkInterfaces instance;
  return instance;
}

}  // namespace virelant::platform::network
