#pragma once
// Whether audio packets may reach listeners. The lifecycle opens the gate
// only after a start that is still wanted and authorised has completed, and
// closes it before any stop; producers publish while holding it open, so
// after a close returns no packet of the old capture is delivered.
#include <cstdint>
#include <optional>
#include <utility>

#include "shared/async/poison_mutex.hpp"
#include "shared/async/watch.hpp"

namespace virelant::audio {

class DeliveryGate {
 public:
  using Held = async::PoisonGuard<bool>;

  void set(bool enabled) {
    {
      auto guard = gate_.lock();
      *guard = enabled;
    }
    gate_.clear_poison();
    opened_.send_if_modified([enabled](bool& open) { return std::exchange(open, enabled) != enabled; });
  }

  // Whether the gate is open, for a producer that sleeps while it is closed;
  // the channel closes with the gate.
  async::WatchReceiver<bool> watch() const { return opened_.subscribe(); }

  // The held gate while it is open (and not poisoned); nothing otherwise.
  std::optional<Held> enter() {
    auto guard = gate_.lock();
    if (guard.was_poisoned() || !*guard) return std::nullopt;
    return guard;
  }

  bool is_enabled() { return enter().has_value(); }

 private:
  async::PoisonMutex<bool> gate_{false};
  async::WatchSender<bool> opened_ = async::watch_channel(false).first;
};

// The capture epochs of a native back end: a stream's callbacks publish only
// while their epoch is the active one.
class CaptureEpoch {
 public:
  using Held = async::PoisonGuard<std::pair<std::uint64_t, bool>>;

  std::uint64_t begin() {
    auto guard = epoch_.lock();
    guard->first += 1;
    guard->second = true;
    return guard->first;
  }

  std::optional<Held> enter(std::uint64_t epoch) {
    auto guard = epoch_.lock();
    if (guard.was_poisoned() || !guard->second || guard->first != epoch) return std::nullopt;
    return guard;
  }

  void end() {
    {
      auto guard = epoch_.lock();
      guard->second = false;
    }
    epoch_.clear_poison();
  }

 private:
  async::PoisonMutex<std::pair<std::uint64_t, bool>> epoch_{std::pair<std::uint64_t, bool>{0, false}};
};

}  // namespace virelant::audio
