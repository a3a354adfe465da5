#pragma once
// Block Target Input: the state machine over the native input gate, and the
// coordinator that owns it, the wanted-on flag, a revision and the
// "input_block_update" events to every Viewer. The feature fails open (an
// escape at the Target, a failing blocker, the last authenticated session
// gone, a quarantined roster) and always starts inactive.
//
// Lock order: core lock, then revision lock.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/input_block/input_gate.hpp"
#include "shared/async/broadcast.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::device::input_block {

using platform::input_block::InputGate;
using platform::input_block::LiveFlag;
using platform::input_block::NativeBlockEvent;

enum class InputBlockState { Inactive, Enabling, Active, Disabling };
std::string_view input_block_state_text(InputBlockState state);

struct InputBlockStatus {
  InputBlockState state = InputBlockState::Inactive;
  std::optional<std::string> last_error;
};

struct InputBlockStatusResponse {
  std::string state;
  std::optional<std::string> last_error;
  std::uint64_t revision = 0;
  nlohmann::ordered_json to_json() const;
};

class InputBlockCore {
 public:
  virtual ~InputBlockCore() = default;
  virtual InputBlockStatus status() const = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual void disable() = 0;
  virtual void emergency_escape_observed() = 0;
  virtual void unexpected_failure_observed(const std::string& message) = 0;
};

class InputBlockManager final : public InputBlockCore {
 public:
  explicit InputBlockManager(std::unique_ptr<InputGate> gate) : gate_(std::move(gate)) {}
  InputBlockStatus status() const override { return {state_, last_error_}; }
  std::expected<void, std::string> enable() override;
  void disable() override;
  void emergency_escape_observed() override;
  void unexpected_failure_observed(const std::string& message) override;

 private:
  std::optional<std::string> last_error_;
  InputBlockState state_ = InputBlockState::Inactive;
  std::unique_ptr<InputGate> gate_;
};

class InputBlockCoordinator {
 public:
  InputBlockCoordinator(async::BroadcastSender<std::string> events, std::unique_ptr<InputBlockCore> core)
      : events_(std::move(events)), core_(std::move(core)) {}

  InputBlockStatus status() const;
  InputBlockStatusResponse status_response() const;
  // The update for the current state, "event" null, revision not advanced.
  std::string status_event_json() const;
  // Nothing when the event came from a retired blocking session.
  std::optional<InputBlockStatus> observe_native_event(NativeBlockEvent event,
                                                       const std::optional<std::string>& message,
                                                       const LiveFlag& live);
  // Brings the blocker in line with the wanted-on flag. Blocks; call it on
  // the blocking pool.
  std::expected<InputBlockStatus, std::string> reconcile();

  // The state the last request asked for; written directly by its users.
  std::atomic<bool> desired{false};

 private:
  std::uint64_t advance_revision();
  void broadcast(std::optional<NativeBlockEvent> event, const InputBlockStatus& status,
                 std::uint64_t revision);

  async::BroadcastSender<std::string> events_;
  mutable std::mutex core_mutex_;
  std::unique_ptr<InputBlockCore> core_;
  mutable std::mutex revision_mutex_;
  std::uint64_t revision_ = 0;
};

// The "input_block_update" text, keys in ascending order.
std::string input_block_update_json(std::optional<NativeBlockEvent> event, const InputBlockStatus& status,
                                    std::uint64_t revision);

// True when it cleared the wanted-on flag because no connected Viewer holds
// a session that is still valid; the caller then reconciles on the blocking
// pool. False without authentication, or with a quarantined roster.
bool request_input_block_fail_open_if_no_authenticated_sessions(AppState& state, bool auth_required);

// Body of the thread "input-block-monitor".
void monitor_input_block_events(std::shared_ptr<platform::input_block::NativeEventQueue> events,
                                std::weak_ptr<InputBlockCoordinator> coordinator);

// The coordinator over `gate`, its monitor thread started; logs the
// initial-state line.
std::shared_ptr<InputBlockCoordinator> start_input_block(async::BroadcastSender<std::string> events,
                                                         std::unique_ptr<InputGate> gate);

}  // namespace virelant::device::input_block
