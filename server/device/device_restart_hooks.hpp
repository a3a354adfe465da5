#pragma once
// What a remote restart switches off first, over the agent's own Privacy
// Screen and Block Target Input coordinators.
#include <memory>

#include "server/device/reboot_coordinator.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::device::reboot {

class DeviceRestartHooks final : public RestartHooks {
 public:
  explicit DeviceRestartHooks(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

  PrivacyScreenOutcome privacy_screen_off() override;
  std::expected<void, std::string> input_block_off() override;
  // No Direct Access reboot intent is ever stored while reconnect after
  // restart is switched off, so there is nothing to confirm.
  std::expected<void, std::string> confirm_dispatch(std::string_view) override { return {}; }

 private:
  std::weak_ptr<AppState> state_;
};

// Whether a restart is pending, for the routes that refuse to switch on
// Privacy Screen or Block Target Input meanwhile.
bool restart_pending(const AppState& state);

}  // namespace virelant::device::reboot
