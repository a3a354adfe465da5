/*
 * Admits one restart operation at a time and builds the JSON events that report its progress or
 * failure. begin reserves the pending slot and returns a random id; the failure event is built
 * only if that same id still holds the slot, which it frees. The slot and the request times per
 * session are shared between threads under mutex_.
 */
#include "server/device/reboot_coordinator.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "shared/base/base64.hpp"
#include "shared/base/secret.hpp"

namespace virelant::device::reboot {

RebootCoordinator::RebootCoordinator(std::function<Clock::time_point()> now,
                                     std::chrono::milliseconds dispatch_delay)
    : now_(std::move(now)), dispatch_delay_(dispatch_delay) {}

std::expected<std::string, RebootCoordinator::Refusal> RebootCoordinator::begin(
    std::string_view session_token) {
  // The clock is read before locking, so a thread that waited may hold a time older than the
  // stored one; the clamp below turns that into zero elapsed time.
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (pending_) return std::unexpected(Refusal::AlreadyPending);
  if (const auto it = last_request_by_session_.find(session_token); it != last_request_by_session_.end()) {
    const auto since = now > it->second ? now - it->second : Clock::duration::zero();
    if (since < kMinInterval) return std::unexpected(Refusal::RateLimited);
  }
  // 24 bytes encode to 32 characters without padding.
  std::array<std::uint8_t, 24> bytes{};
  base::random_bytes(bytes);
  std::string id = base::base64url_encode(bytes);
  pending_ = id;
  // Only admitted requests are timed, and clear_failed leaves the time in place, so a retry after
  // a failure still waits out kMinInterval.
  last_request_by_session_.insert_or_assign(std::string(session_token), now);
  return id;
}

bool RebootCoordinator::clear_failed(std::string_view operation_id) {
  std::lock_guard lock(mutex_);
  // A late failure of an earlier operation cannot free the slot of a newer one.
  if (!pending_ || *pending_ != operation_id) return false;
  pending_.reset();
  return true;
}

std::optional<std::string> RebootCoordinator::pending_operation() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::string_view helper_error_code(HelperError error) {
  switch (error) {
    case HelperError::NotReady:
      return "REBOOT_HELPER_NOT_READY";
    case HelperError::ApprovalRequired:
      return "REBOOT_APPROVAL_REQUIRED";
    case HelperError::Unavailable:
      return "REBOOT_HELPER_UNAVAILABLE";
    case HelperError::PermissionDenied:
      return "REBOOT_PERMISSION_DENIED";
    case HelperError::RequestFailed:
      return "REBOOT_REQUEST_FAILED";
  }
  // Reached only by a value outside the enumerators.
  return "REBOOT_REQUEST_FAILED";
}

std::optional<std::string> system_restart_failed_event(RebootCoordinator& coordinator,
                                                       std::string_view operation_id, HelperError error) {
  // Clearing comes first, so a repeated or outdated failure yields no second event.
  if (!coordinator.clear_failed(operation_id)) return std::nullopt;
  // nlohmann::json keeps keys in ascending order.
  const nlohmann::json event = {
      {"code", helper_error_code(error)}, {"operation_id", operation_id}, {"type", "system_restart_failed"}};
  return event.dump();
}

std::string system_restarting_event(std::string_view operation_id) {
  const nlohmann::json event = {{"operation_id", operation_id}, {"type", "system_restarting"}};
  return event.dump();
}

}  // namespace virelant::device::reboot
