#pragma once
// Deterministic input gate for tests: blocks nothing real, records installs
// and removals, fails installs on request and sends the events a real
// blocker would send when it fails open by itself.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/input_block/input_gate.hpp"

namespace virelant::platform::input_block {

// What the test sees and steers; shared with the gate.
class FakeGateControl {
 public:
  // The next installs fail with `error` (nothing: they succeed).
  void set_install_error(std::optional<std::string> error);
  bool blocking() const;
  int sessions_built() const;
  int uninstalls() const;
  // The live flag of the current (or last) session.
  LiveFlag live() const;
  // The blocker fails open by itself and reports `event`, as the real one
  // does after an Escape hold or a lost grab.
  void fail_open(NativeBlockEvent event);
  // Sends `event` as if from the session that owned `live`.
  void send(NativeBlockEvent event, LiveFlag live);

 private:
  friend class FakeInputGate;
  mutable std::mutex mutex_;
  std::optional<std::string> install_error_;
  bool blocking_ = false;
  int sessions_built_ = 0;
  int uninstalls_ = 0;
  LiveFlag live_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<NativeEventQueue> events_ = std::make_shared<NativeEventQueue>();
};

class FakeInputGate final : public InputGate {
 public:
  FakeInputGate();
  ~FakeInputGate() override;
  std::shared_ptr<FakeGateControl> control() const { return control_; }

  std::expected<void, std::string> install() override;
  void uninstall() override;
  std::shared_ptr<NativeEventQueue> take_event_receiver() override;

 private:
  std::shared_ptr<FakeGateControl> control_ = std::make_shared<FakeGateControl>();
  bool receiver_taken_ = false;
};

}  // namespace virelant::platform::input_block
