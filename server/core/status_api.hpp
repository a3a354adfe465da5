#pragma once
// GET /api/status: what this agent is (identity, access mode, device, proxy
// ingress). The two identity headers are how the desktop and the broker
// recognise the agent behind a listener. Also the proxy-ingress diagnostic
// that the answer reports.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/core/request_security.hpp"
#include "server/http/response.hpp"

namespace virelant {

struct AppState;

namespace platform::system_programs {
class SystemPrograms;
}

namespace proxy_ingress {

enum class ProxyIngressStatus { Unavailable, Ready, BindFailed };

// "unavailable", "ready", "bind_failed".
std::string_view as_str(ProxyIngressStatus status);

// The proxy-ingress listener's state, set by start-up and shutdown.
class ProxyIngressDiagnostic {
 public:
  void set(ProxyIngressStatus status);
  ProxyIngressStatus status() const;

 private:
  mutable std::mutex mutex_;
  ProxyIngressStatus status_ = ProxyIngressStatus::Unavailable;
};

}  // namespace proxy_ingress

inline constexpr std::string_view kAgentHeader = "x-virelant-agent";
inline constexpr std::string_view kAgentPidHeader = "x-virelant-agent-pid";

struct StatusResponse {
  bool auth_required = false;
  std::string access_mode;
  std::uint64_t max_upload_size_mb = 0;
  std::uint32_t max_upload_files = 0;
  std::optional<std::string> device_name;
  std::string os_name = "macOS";
  std::optional<std::string> os_version;
  bool background_agent_launch = false;
  std::string target_id;
  std::string agent_instance_id;
  bool reboot_reconnect_available = false;
  std::string proxy_ingress_status;

  // Keys in the declared order.
  nlohmann::ordered_json to_json() const;
};

// The name after the first "Model Name:" line of system_profiler's hardware
// overview that has one.
std::optional<std::string> model_name_from_hardware_overview(std::string_view output);

// The Mac's model name, else its computer name, else its host name. Blocks.
std::optional<std::string> device_name(const platform::system_programs::SystemPrograms& programs);

// sw_vers -productVersion. Blocks.
std::optional<std::string> os_version(const platform::system_programs::SystemPrograms& programs);

// The full record; runs the system programs, so it blocks.
StatusResponse build_status_response(const AppState& state,
                                     const platform::system_programs::SystemPrograms& programs);

// The handler. A visitor holding a live entrance authorization gets only
// {"status":"ok"}; everyone else gets the identity headers and the record,
// whose programs run on the blocking pool.
boost::asio::awaitable<http::Response> status_dispatch(
    const AppState& state, const request_security::RequestSecurityContext& context,
    const platform::system_programs::SystemPrograms& programs);

// The host's programs, shared by every request.
const platform::system_programs::SystemPrograms& host_system_programs();

}  // namespace virelant
