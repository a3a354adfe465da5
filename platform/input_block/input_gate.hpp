#pragma once
// Stand-in for the event tap behind Block Target Input: a gate that, while
// installed, keeps the Target's own keyboard and pointer from acting while
// the agent's injected input still passes, and reports on a channel when it
// fails open by itself (an Escape held for 3 seconds, or a lost blocker).
//
// Linux (x11_input_gate): an XInput2 grab of every physical slave keyboard
// and pointer, never the XTEST devices that carry our injected input. The X
// server ends a dead client's grabs, so a crashed agent cannot leave the
// keyboard blocked. Devices plugged in while blocking are grabbed too.
// Limits: a device grabbed by another client cannot be grabbed (install
// fails); Xvfb has only XTEST devices, so there the gate grabs nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::platform::input_block {

enum class NativeBlockEvent { EmergencyLocalEscape, UnexpectedBlockerFailure };

std::string_view native_block_event_text(NativeBlockEvent event);

// True while the blocking session that sent an event is current; events of
// a retired session are stale.
using LiveFlag = std::shared_ptr<std::atomic<bool>>;

struct NativeEventMessage {
  NativeBlockEvent event = NativeBlockEvent::UnexpectedBlockerFailure;
  LiveFlag live;
};

// Unbounded, multi-producer, closed when the gate goes away.
class NativeEventQueue {
 public:
  void push(NativeEventMessage message);
  // Waits for the next event; nothing once closed and drained.
  std::optional<NativeEventMessage> recv();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<NativeEventMessage> queue_;
  bool closed_ = false;
};

class InputGate {
 public:
  virtual ~InputGate() = default;
  // Success at once while a blocker is alive; otherwise installs a new one.
  virtual std::expected<void, std::string> install() = 0;
  // Removes the current blocker, if any.
  virtual void uninstall() = 0;
  // The event queue, the first time only.
  virtual std::shared_ptr<NativeEventQueue> take_event_receiver() = 0;
};

// The emergency escape: Escape held for `hold`. Monotonic instants; not
// locked (its owner locks it).
class EscWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EscWatch(std::uint32_t escape_key, Clock::duration hold = std::chrono::seconds(3))
      : escape_key_(escape_key), hold_(hold) {}

  // Each gives true when the escape fires.
  bool note_key_down(std::uint32_t key, bool autorepeat, Clock::time_point now);
  bool note_key_up(std::uint32_t key, Clock::time_point now);
  // The watcher's poll: fires when Escape has been held long enough.
  bool poll(Clock::time_point now) const;
  void clear() { held_since_.reset(); }
  bool held() const { return held_since_.has_value(); }

 private:
  bool expired(Clock::time_point now) const { return held_since_ && now - *held_since_ >= hold_; }

  std::uint32_t escape_key_;
  Clock::duration hold_;
  std::optional<Clock::time_point> held_since_;
};

// The X11 gate on the display named by DISPLAY.
std::unique_ptr<InputGate> x11_input_gate();

}  // namespace virelant::platform::input_block
