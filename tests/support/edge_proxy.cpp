/*
 * Runs the edge_proxy.py support script as a child process and keeps it together with its port, so
 * that the proxy lives as long as the EdgeProxy that owns it.
 */
#include "tests/support/edge_proxy.hpp"

#include "tests/support/support_script.hpp"

namespace virelant::testkit {

struct EdgeProxy::Impl {
  ChildProcess child;
  std::uint16_t port = 0;
};

EdgeProxy::EdgeProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EdgeProxy::EdgeProxy(EdgeProxy&&) noexcept = default;
EdgeProxy& EdgeProxy::operator=(EdgeProxy&&) noexcept = default;
EdgeProxy::~EdgeProxy() {
  // A moved-from object has no Impl and so nothing to stop.
  if (impl_) impl_->child.kill();
}

std::expected<EdgeProxy, std::string> EdgeProxy::start(const std::string& netns, std::uint16_t port,
                                                       const std::string& upstream) {
  auto started = start_support_script(
      "edge_proxy.py", {"--port", std::to_string(port), "--upstream", upstream}, netns, "the edge proxy");
  if (!started) return std::unexpected(started.error());
  // The port is the one reported by the start helper, not the one requested.
  return EdgeProxy(std::make_unique<Impl>(Impl{std::move(started->child), started->port}));
}

std::uint16_t EdgeProxy::port() const { return impl_->port; }
std::string EdgeProxy::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace virelant::testkit
