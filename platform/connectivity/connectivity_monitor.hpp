#pragma once
// One current observation of the network and a wake-up for everyone who
// waits on it. The native side is GLib's network monitor (available: online,
// else offline) and logind's end of sleep on the system bus, both served by
// a thread of their own; without them only rechecks arrive. A recheck never
// changes the stored value: it only wakes the subscribers, as every
// publication does, even of an unchanged value.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "shared/async/watch.hpp"

namespace virelant::platform::connectivity {

using Observation = std::uint8_t;
inline constexpr Observation kUnknown = 0;
inline constexpr Observation kOnline = 1;
inline constexpr Observation kOffline = 2;
inline constexpr Observation kRecheck = 3;

class ConnectivityMonitor {
 public:
  // Skip: no GLib or logind watch, for tests that publish by hand.
  enum class Native { Start, Skip };

  // Never fails: a native monitor that cannot start leaves rechecks only.
  explicit ConnectivityMonitor(Native native = Native::Start);
  ~ConnectivityMonitor();
  ConnectivityMonitor(const ConnectivityMonitor&) = delete;
  ConnectivityMonitor& operator=(const ConnectivityMonitor&) = delete;

  // 3 wakes without storing; 4 and above are published as 0.
  void publish(unsigned observation);
  // A receiver that has seen the current value.
  async::WatchReceiver<Observation> subscribe() const { return sender_.subscribe(); }

  struct Snapshot {
    Observation value = kUnknown;
    std::uint64_t version = 0;  // publications so far
  };
  Snapshot snapshot() const;

  // Ends native events; after it returns no native callback runs. Safe to
  // call twice.
  void stop();

 private:
  struct NativeLoop;

  async::WatchSender<Observation> sender_;
  std::atomic<std::uint64_t> version_{0};  // raised under the channel's own lock
  std::mutex native_mutex_;
  std::unique_ptr<NativeLoop> native_;
};

}  // namespace virelant::platform::connectivity
