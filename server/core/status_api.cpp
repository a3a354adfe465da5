/*
 * Answers a status request with a JSON record of the agent's settings, identity and host, or with
 * a bare ok when the request carries an entrance authorization. The handler settles that first,
 * then has the record built on the blocking pool, since finding the device name and system version
 * means running external programs. The ingress state is kept behind a mutex, so one thread can set
 * it while another builds a record.
 */
#include "server/core/status_api.hpp"

#include <unistd.h>

#include "platform/system_programs/system_programs.hpp"
#include "server/core/app_state.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/settings.hpp"

namespace virelant {
namespace {

using platform::system_programs::SystemPrograms;
using platform::system_programs::trim_ascii_space;

constexpr std::string_view kModelNamePrefix = "Model Name:";
constexpr std::uint64_t kMiB = 1'048'576;

// An absent value becomes an explicit null, so its key still appears in the answer.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

namespace proxy_ingress {

std::string_view as_str(ProxyIngressStatus status) {
  switch (status) {
    case ProxyIngressStatus::Unavailable:
      return "unavailable";
    case ProxyIngressStatus::Ready:
      return "ready";
    case ProxyIngressStatus::BindFailed:
      return "bind_failed";
  }
  // Reached only by a value outside the enumerators. Having no default label lets the compiler
  // warn when a new enumerator is not handled.
  return "unavailable";
}

void ProxyIngressDiagnostic::set(ProxyIngressStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

ProxyIngressStatus ProxyIngressDiagnostic::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace proxy_ingress

// ordered_json keeps insertion order, so moving one of these assignments changes the key order
// that clients receive.
nlohmann::ordered_json StatusResponse::to_json() const {
  nlohmann::ordered_json j;
  j["auth_required"] = auth_required;
  j["access_mode"] = access_mode;
  j["max_upload_size_mb"] = max_upload_size_mb;
  j["max_upload_files"] = max_upload_files;
  j["device_name"] = optional_text(device_name);
  j["os_name"] = os_name;
  j["os_version"] = optional_text(os_version);
  j["background_agent_launch"] = background_agent_launch;
  j["target_id"] = target_id;
  j["agent_instance_id"] = agent_instance_id;
  j["reboot_reconnect_available"] = reboot_reconnect_available;
  j["proxy_ingress_status"] = proxy_ingress_status;
  return j;
}

// Takes one line off the front per turn. Trimming removes indentation and a carriage return, so "
// Model Name: iMac\r" yields "iMac".
std::optional<std::string> model_name_from_hardware_overview(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = trim_ascii_space(output.substr(0, end));
    // A last line without a line feed leaves an empty view, which ends the loop.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    // A trimmed label with nothing after it is exactly as long as the prefix and is skipped, so a
    // later line can still supply the name.
    if (line.size() <= kModelNamePrefix.size() || !line.starts_with(kModelNamePrefix)) continue;
    const std::string_view name = trim_ascii_space(line.substr(kModelNamePrefix.size()));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> device_name(const SystemPrograms& programs) {
  if (const auto overview =
          programs.output("system_profiler", {"SPHardwareDataType", "-detailLevel", "mini"})) {
    // The program can succeed and still name no model; that case also falls through to the
    // computer name.
    if (auto model = model_name_from_hardware_overview(*overview)) return model;
  }
  if (auto computer = programs.output("scutil", {"--get", "ComputerName"})) return computer;
  // The last resort is returned as it comes, so the result is empty when all three sources fail.
  return programs.output("hostname", {});
}

std::optional<std::string> os_version(const SystemPrograms& programs) {
  return programs.output("sw_vers", {"-productVersion"});
}

StatusResponse build_status_response(const AppState& state, const SystemPrograms& programs) {
  StatusResponse r;
  r.auth_required = state.mode_requires_pairing;
  r.access_mode = state.access_mode_label;
  // Integer division rounds down: a limit one byte short of 51 MiB is reported as 50.
  r.max_upload_size_mb = state.upload_max_file_bytes / kMiB;
  r.max_upload_files = state.upload_max_files;
  r.device_name = device_name(programs);
  r.os_version = os_version(programs);
  r.background_agent_launch = base::read(base::setting::background_agent_launch);
  r.target_id = state.target_id;
  r.agent_instance_id = state.agent_instance_id;
  r.reboot_reconnect_available = false;
  // The diagnostic pointer may be null, which is reported as unavailable.
  const auto ingress = state.proxy_ingress_diagnostic ? state.proxy_ingress_diagnostic->status()
                                                      : proxy_ingress::ProxyIngressStatus::Unavailable;
  r.proxy_ingress_status = std::string(proxy_ingress::as_str(ingress));
  return r;
}

boost::asio::awaitable<http::Response> status_dispatch(
    const AppState& state, const request_security::RequestSecurityContext& context,
    const SystemPrograms& programs) {
  if (context.entrance.authorized) {
    // A visitor of the public endpoint learns nothing about this computer.
    auto r = http::Response::json_text(200, R"({"status":"ok"})");
    r.headers.set("cache-control", "no-store");
    co_return r;
  }
  const StatusResponse status =
      co_await async::run_blocking([&state, &programs] { return build_status_response(state, programs); });
  auto r = http::Response::json_text(200, status.to_json().dump());
  r.headers.set(kAgentHeader, "1");
  r.headers.set(kAgentPidHeader, std::to_string(::getpid()));
  co_return r;
}

const SystemPrograms& host_system_programs() {
  // Built on the first call, with initialisation that is thread-safe, and kept until the process
  // exits, so references handed to suspended handlers stay valid.
  static const platform::system_programs::HostSystemPrograms programs;
  return programs;
}

}  // namespace virelant
