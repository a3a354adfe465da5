#include "tests/support/edge_proxy.hpp"

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"

#ifndef VIRELANT_TEST_SUPPORT_DIR
#error "VIRELANT_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace virelant::testkit {

using namespace std::chrono_literals;

struct EdgeProxy::Impl {
  ChildProcess child;
  std::uint16_t port = 0;
};

EdgeProxy::EdgeProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EdgeProxy::EdgeProxy(EdgeProxy&&) noexcept = default;
EdgeProxy& EdgeProxy::operator=(EdgeProxy&&) noexcept = default;
EdgeProxy::~EdgeProxy() {
  if (impl_) impl_->child.kill();
}

std::expected<EdgeProxy, std::string> EdgeProxy::start(const std::string& netns, std::uint16_t port,
                                                        const std::string& upstream) {
  ChildOptions options;
  options.program = "python3";
  options.args = {std::string(VIRELANT_TEST_SUPPORT_DIR) + "/edge_proxy.py", "--port", std::to_string(port),
                  "--upstream", upstream};
  options.fresh_home = false;
  options.stderr_mode = StreamMode::inherit;
  options.netns = netns;
  auto child = ChildProcess::start(std::move(options));
  if (!child) return std::unexpected(child.error());
  const auto ready = child->next_stdout_line(20s);
  if (!ready) return std::unexpected("the edge proxy did not start");
  const auto line = nlohmann::json::parse(*ready, nullptr, false);
  if (!line.is_object() || !line.contains("port")) return std::unexpected("unexpected first line: " + *ready);
  auto impl = std::make_unique<Impl>(Impl{std::move(*child), line.at("port").get<std::uint16_t>()});
  return EdgeProxy(std::move(impl));
}

std::uint16_t EdgeProxy::port() const { return impl_->port; }
std::string EdgeProxy::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace virelant::testkit
