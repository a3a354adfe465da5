/*
 * Carries gate events from the threads that push them to a reader waiting in recv, and times how
 * long Escape is held. The queue's messages and closed flag share one mutex; the Escape watch
 * keeps only a start time and relies on its callers for the current time.
 */
#include "platform/input_block/input_gate.hpp"

namespace virelant::platform::input_block {

std::string_view native_block_event_text(NativeBlockEvent event) {
  return event == NativeBlockEvent::EmergencyLocalEscape ? "emergency_local_escape"
                                                         : "unexpected_blocker_failure";
}

void NativeEventQueue::push(NativeEventMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(message));
  }
  cv_.notify_one();
}

std::optional<NativeEventMessage> NativeEventQueue::recv() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Empty here means closed; messages queued before the close are still handed out first.
  if (queue_.empty()) return std::nullopt;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void NativeEventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EscWatch::note_key_down(std::uint32_t key, bool autorepeat, Clock::time_point now) {
  // A fresh press starts the hold; repeats and other keys only check it, and
  // a second fresh press keeps the first press's time.
  if (key == escape_key_ && !autorepeat && !held_since_) held_since_ = now;
  return expired(now);
}

bool EscWatch::note_key_up(std::uint32_t key, Clock::time_point now) {
  // Checked before the reset, or a release at the very end of the hold would not fire.
  const bool fired = expired(now);
  if (key == escape_key_) held_since_.reset();
  return fired;
}

bool EscWatch::poll(Clock::time_point now) const { return expired(now); }

}  // namespace virelant::platform::input_block
