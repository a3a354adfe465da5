// The edge in front of the agent's proxy ingress (127.0.0.1:26819) for the
// Direct Access tests: a reverse proxy on 127.0.0.1:18080 inside a network
// namespace that keeps Host and adds X-Forwarded-For / X-Forwarded-Proto.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace virelant::testkit {

class EdgeProxy {
 public:
  // Listens on 127.0.0.1:`port` inside `netns` (this namespace when empty)
  // and forwards to `upstream` ("host:port").
  static std::expected<EdgeProxy, std::string> start(const std::string& netns, std::uint16_t port = 18080,
                                                     const std::string& upstream = "127.0.0.1:26819");
  EdgeProxy(EdgeProxy&&) noexcept;
  EdgeProxy& operator=(EdgeProxy&&) noexcept;
  ~EdgeProxy();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;

 private:
  struct Impl;
  explicit EdgeProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace virelant::testkit
