/*
 * Models an input gate as state behind one mutex: the gate changes it through install and
 * uninstall, while a test reads and steers the same state through the shared control. Each session
 * that install builds gets its own live flag, and events carry that flag through the queue, so a
 * receiver can tell whether their session is still current.
 */
#include "platform/input_block/fake_input_gate.hpp"

namespace virelant::platform::input_block {

void FakeGateControl::set_install_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  install_error_ = std::move(error);
}

bool FakeGateControl::blocking() const {
  std::lock_guard lock(mutex_);
  return blocking_;
}

int FakeGateControl::sessions_built() const {
  std::lock_guard lock(mutex_);
  return sessions_built_;
}

int FakeGateControl::uninstalls() const {
  std::lock_guard lock(mutex_);
  return uninstalls_;
}

LiveFlag FakeGateControl::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void FakeGateControl::fail_open(NativeBlockEvent event) {
  LiveFlag live;
  {
    std::lock_guard lock(mutex_);
    // Only a blocking session reports, so a second call in a row sends nothing.
    if (!blocking_) return;
    blocking_ = false;
    live = live_;
  }
  send(event, std::move(live));
}

void FakeGateControl::send(NativeBlockEvent event, LiveFlag live) {
  events_->push(NativeEventMessage{event, std::move(live)});
}

FakeInputGate::FakeInputGate() = default;

FakeInputGate::~FakeInputGate() {
  uninstall();
  control_->events_->close();
}

std::expected<void, std::string> FakeInputGate::install() {
  std::lock_guard lock(control_->mutex_);
  auto& c = *control_;
  if (c.blocking_ && c.live_->load()) return {};
  // Retires the old flag before the error check, so it goes stale even if this install fails.
  c.live_->store(false);
  if (c.install_error_) return std::unexpected(*c.install_error_);
  // A new flag, since setting the old one to true again would revive the old session's events.
  c.live_ = std::make_shared<std::atomic<bool>>(true);
  c.blocking_ = true;
  ++c.sessions_built_;
  return {};
}

void FakeInputGate::uninstall() {
  std::lock_guard lock(control_->mutex_);
  ++control_->uninstalls_;
  control_->live_->store(false);
  control_->blocking_ = false;
}

std::shared_ptr<NativeEventQueue> FakeInputGate::take_event_receiver() {
  if (receiver_taken_) return nullptr;
  receiver_taken_ = true;
  return control_->events_;
}

}  // namespace virelant::platform::input_block
