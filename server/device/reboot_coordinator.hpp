#pragma once
// One remote restart at a time: the pending operation and each session's
// last accepted request (at most one every 30 seconds per session).
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/device/reboot_helper.hpp"

namespace virelant::device::reboot {

class RebootCoordinator {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Refusal { AlreadyPending, RateLimited };

  explicit RebootCoordinator(std::function<Clock::time_point()> now = Clock::now,
                             std::chrono::milliseconds dispatch_delay = std::chrono::milliseconds(350));

  // A new operation id (24 random bytes, URL-safe base64, 32 characters)
  // made pending, or the refusal.
  std::expected<std::string, Refusal> begin(std::string_view session_token);
  // Clears the pending operation when it is `operation_id`; false otherwise.
  bool clear_failed(std::string_view operation_id);
  std::optional<std::string> pending_operation() const;

  // Between the 202 answer and the restart call.
  std::chrono::milliseconds dispatch_delay() const { return dispatch_delay_; }

  static constexpr std::chrono::seconds kMinInterval{30};

 private:
  std::function<Clock::time_point()> now_;
  std::chrono::milliseconds dispatch_delay_;
  mutable std::mutex mutex_;
  std::optional<std::string> pending_;
  // Never pruned: a session's timestamp outlives a cleared operation.
  std::map<std::string, Clock::time_point, std::less<>> last_request_by_session_;
};

// "REBOOT_HELPER_NOT_READY", … for the event and the answers.
std::string_view helper_error_code(HelperError error);

// Clears the operation and, when it was the pending one, the text of the
// "system_restart_failed" event.
std::optional<std::string> system_restart_failed_event(RebootCoordinator& coordinator,
                                                       std::string_view operation_id, HelperError error);

std::string system_restarting_event(std::string_view operation_id);

// What the restart switches off first, and what it confirms after the helper
// accepted. The areas that own Privacy Screen, Block Target Input and the
// Direct Access configuration provide the real work.
class RestartHooks {
 public:
  struct PrivacyScreenOutcome {
    std::optional<std::string> error;  // the disable's error text
    std::string state;                 // the state afterwards: "off" is the only good one
  };
  virtual ~RestartHooks() = default;
  // Blocking: Privacy Screen disabled for the reason "before_reboot", then its state.
  virtual PrivacyScreenOutcome privacy_screen_off() = 0;
  // Blocking: Block Target Input desired off and reconciled.
  virtual std::expected<void, std::string> input_block_off() = 0;
  // Marks a stored Direct Access reboot intent of that operation as dispatched.
  virtual std::expected<void, std::string> confirm_dispatch(std::string_view operation_id) = 0;
};

// Nothing to switch off or confirm: used while the agent has no Privacy
// Screen, Block Target Input or Direct Access configuration of its own.
class NoRestartHooks : public RestartHooks {
 public:
  PrivacyScreenOutcome privacy_screen_off() override { return {std::nullopt, "off"}; }
  std::expected<void, std::string> input_block_off() override { return {}; }
  std::expected<void, std::string> confirm_dispatch(std::string_view) override { return {}; }
};

}  // namespace virelant::device::reboot
