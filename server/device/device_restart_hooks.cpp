/*
 * Switches Privacy Screen and the input block off ahead of a restart and tells routes whether one
 * is pending. The hooks hold AppState weakly and lock it for the length of a call; a state or
 * coordinator that is gone counts as already off, not as an error.
 */
#include "server/device/device_restart_hooks.hpp"

#include "server/core/app_state.hpp"
#include "server/device/input_block.hpp"
#include "server/device/privacy_screen.hpp"

namespace virelant::device::reboot {

RestartHooks::PrivacyScreenOutcome DeviceRestartHooks::privacy_screen_off() {
  auto state = state_.lock();
  if (!state || !state->privacy_screen) return {std::nullopt, "off"};
  auto disabled = state->privacy_screen->disable(
      device::privacy_screen::PrivacyScreenDisableReason::BeforeReboot, std::nullopt);
  PrivacyScreenOutcome outcome;
  if (!disabled) outcome.error = disabled.error();
  // Read after the attempt even when disable() failed, so the outcome carries both the error and
  // the state that resulted.
  outcome.state = state->privacy_screen->status();
  return outcome;
}

std::expected<void, std::string> DeviceRestartHooks::input_block_off() {
  auto state = state_.lock();
  if (!state || !state->input_block) return {};
  // The wish must be cleared before reconcile(), which brings the block in line with it.
  state->input_block->desired.store(false);
  auto reconciled = state->input_block->reconcile();
  if (!reconciled) return std::unexpected(reconciled.error());
  return {};
}

bool restart_pending(const AppState& state) {
  return state.reboot_coordinator && state.reboot_coordinator->pending_operation().has_value();
}

}  // namespace virelant::device::reboot
