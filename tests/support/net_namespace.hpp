// A network namespace in which the agent sees a chosen IPv4 address, for
// access-mode tests. Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN) and
// `ip`; create() says nullopt otherwise, and the test skips.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virelant::testkit {

class NetNamespace {
 public:
  // A namespace "<prefix>-<pid>-<n>" with loopback up and one end of a veth
  // pair, named `eth0`, holding `address` ("100.64.1.2/24"; an empty text
  // gives no address yet). The other end stays, up and without address, in
  // this namespace. Settled when it returns: no address or route in it
  // changes later but by the test's own hand. nullopt with the reason in
  // `why_not` when it cannot.
  static std::optional<NetNamespace> create(std::string_view name_prefix, std::string_view address,
                                            std::string* why_not = nullptr);

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&& other) noexcept;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  // Deletes the namespace and the veth pair.
  ~NetNamespace();

  const std::string& name() const { return name_; }
  // The interface inside the namespace.
  static constexpr std::string_view device() { return "eth0"; }

  std::expected<void, std::string> add_address(std::string_view cidr);
  std::expected<void, std::string> remove_address(std::string_view cidr);
  // Every address of `cidr` becomes the namespace's own (a local route on
  // loopback, as 127.0.0.0/8 is), so that sockets may send from thousands
  // of addresses without one being added for each. No device holds them.
  std::expected<void, std::string> add_local_range(std::string_view cidr);
  // The IPv4 addresses (without prefix length) on the device now.
  std::vector<std::string> addresses() const;

  // `ip netns exec NAME`, to put in front of a program's argv; or set
  // ChildOptions::netns to name().
  std::vector<std::string> exec_prefix() const;

  // Runs `fn` on a thread that has entered the namespace, so the sockets
  // it opens (an HttpConnection, a WsClient) live there and reach the
  // agent's addresses; they keep working from any thread afterwards.
  std::expected<void, std::string> run_inside(const std::function<void()>& fn) const;

 private:
  NetNamespace(std::string name, std::string host_device);
  void destroy();
  std::string name_;
  std::string host_device_;
};

}  // namespace virelant::testkit
