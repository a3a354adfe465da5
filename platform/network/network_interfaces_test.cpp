/*
 * Checks the live implementation against the machine it runs on, so it needs a loopback interface
 * called lo that carries 127.0.0.1.
 */
#include "platform/network/network_interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace virelant::platform::network {
namespace {

TEST(LinuxNetworkInterfaces, ListsLoopbackWithItsAddress) {
  const LinuxNetworkInterfaces interfaces;
  const auto names = interfaces.interface_names();
  ASSERT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
  EXPECT_EQ(interfaces.first_ipv4_address("lo"), "127.0.0.1");
}

TEST(LinuxNetworkInterfaces, UnknownInterfaceHasNoAddress) {
  const LinuxNetworkInterfaces interfaces;
  // This holds only while no interface on the machine bears the made-up name.
  EXPECT_EQ(interfaces.first_ipv4_address("virelant-none0"), std::nullopt);
  // A prefix of a real name is not that interface.
  EXPECT_EQ(interfaces.first_ipv4_address("l"), std::nullopt);
}

}  // namespace
}  // namespace virelant::platform::network
