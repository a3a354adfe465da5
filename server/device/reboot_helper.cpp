/*
 * Asks the restart service one question over its socket and turns the integer answer into a
 * HelperResult. SystemRebootHelper hands its stored location to call_helper, and the status or
 * restart mapper then decides which number means success. Failures on the agent's side become
 * reply 4, so they take the same path as answers from the service.
 */
#include "server/device/reboot_helper.hpp"

#include "platform/privileged_ipc/privileged_ipc.hpp"

namespace virelant::device::reboot {
namespace {

namespace ipc = platform::privileged_ipc;

// Runs after the caller has taken out its own success value. A 0 in answer to a restart, or a 1 to
// a status call, therefore falls to the default and becomes RequestFailed, as do 6 and unknown
// numbers.
HelperResult map_common(std::uint32_t reply) {
  switch (reply) {
    case 2:
      return std::unexpected(HelperError::NotReady);
    case 3:
      return std::unexpected(HelperError::ApprovalRequired);
    case 4:
      return std::unexpected(HelperError::Unavailable);
    case 5:
      return std::unexpected(HelperError::PermissionDenied);
    default:
      return std::unexpected(HelperError::RequestFailed);
  }
}

}  // namespace

std::string_view helper_error_name(HelperError error) {
  switch (error) {
    case HelperError::NotReady:
      return "NotReady";
    case HelperError::ApprovalRequired:
      return "ApprovalRequired";
    case HelperError::Unavailable:
      return "Unavailable";
    case HelperError::PermissionDenied:
      return "PermissionDenied";
    case HelperError::RequestFailed:
      return "RequestFailed";
  }
  return "RequestFailed";
}

HelperResult map_status_reply(std::uint32_t reply) {
  if (reply == 0) return {};
  return map_common(reply);
}

HelperResult map_restart_reply(std::uint32_t reply) {
  if (reply == 1) return {};
  return map_common(reply);
}

HelperLocation default_helper_location() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  HelperLocation location;
  // Without our own path the helper file check fails and every call is unavailable.
  if (!ec) location.helper_file = self.parent_path() / "virelant-reboot-helper";
  location.socket_path = ipc::default_socket_path();
  return location;
}

std::uint32_t call_helper(const HelperLocation& location, bool restart) {
  if (location.helper_file.empty() || !ipc::root_owned_file(location.helper_file)) return kReplyUnavailable;
  const auto reply =
      ipc::call_service(location.socket_path, restart ? ipc::ServiceCall::Restart : ipc::ServiceCall::Status);
  if (!reply) return kReplyUnavailable;
  // Keeps the low 32 bits: -1 becomes 4294967295, which maps to RequestFailed, and 4294967297
  // becomes 1.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*reply) & 0xFFFF'FFFFu);
}

HelperResult SystemRebootHelper::status() { return map_status_reply(call_helper(location_, false)); }

HelperResult SystemRebootHelper::restart_machine() { return map_restart_reply(call_helper(location_, true)); }

}  // namespace virelant::device::reboot
