#pragma once
// The single owner of audio start and stop: numbered intents, one native
// operation at a time on its own "audio-native-operation" thread, the
// delivery gate that opens only after a start that is still wanted and
// authorised, the published status and error, who may start and stop, and
// the audio part of agent shutdown.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "server/media/audio/audio_types.hpp"
#include "server/media/audio/delivery_gate.hpp"
#include "shared/async/async_mutex.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/async/task.hpp"
#include "shared/async/watch.hpp"

namespace virelant {
struct AppState;
namespace session {
class PresenceSessions;
}
}  // namespace virelant

namespace virelant::audio {

inline constexpr std::string_view kShuttingDown = "Audio is shutting down";
inline constexpr std::string_view kSuperseded = "Audio operation was superseded";
inline constexpr std::string_view kNoNativeThread = "Could not create audio native operation";
inline constexpr std::string_view kNoResult = "Audio native operation ended without a result";
inline constexpr std::string_view kStartRevoked = "Audio Start authority was revoked";
inline constexpr std::string_view kStartOvertaken = "Audio Start was revoked or superseded before completion";
inline constexpr std::string_view kControlRevoked = "Audio control authority was revoked";
inline constexpr std::string_view kShutdownOverrun =
    "Audio native shutdown exceeded 5 seconds; publication remains fenced";
inline constexpr std::string_view kTransitionPending =
    "Audio capture transition is pending; delivery is disabled.";

using AudioResult = std::expected<AudioStatus, std::string>;

// The audio control authority of one caller, fixed at admission.
struct CapturePermission {
  bool bound = false;              // the session had a live /ws connection when admitted
  std::uint64_t registration = 0;  // that connection's id
  std::string session;
  bool validate_token = false;

  // Finds the caller's connection under the roster lock, then tests the
  // authority; "Audio control authority was revoked" when it fails.
  static std::expected<CapturePermission, std::string> admit(AppState& state, std::string session,
                                                             bool validate_token, bool for_start);
  // Takes the roster lock.
  bool allowed(AppState& state, bool for_start) const;
  // With the roster already held.
  bool allowed_locked(AppState& state, const virelant::session::PresenceSessions& roster,
                      bool for_start) const;
};

// A start's permission and wire codec; absent for a stop.
struct StartRequest {
  CapturePermission permission;
  AudioWireCodec codec = AudioWireCodec::Opus;
};

class AudioLifecycle {
 public:
  explicit AudioLifecycle(AudioStatus initial);
  ~AudioLifecycle();
  AudioLifecycle(const AudioLifecycle&) = delete;
  AudioLifecycle& operator=(const AudioLifecycle&) = delete;

  // The packet loop's task; a second call is a programming error.
  void own_producer(async::TaskHandle producer);

  // Start: the current generation when capture is already wanted, a new one
  // otherwise, "Audio is shutting down" during shutdown. Stop: always a new
  // generation, and the gate closes at once.
  std::expected<std::uint64_t, std::string> request(bool start);
  bool current(std::uint64_t generation, bool start);
  // Refuses every later start and wakes waiting operations. Repeating it
  // changes nothing.
  void begin_shutdown();

  // Never waits behind native work.
  AudioStatus status(AppState& state);

  // Under one roster lock: the authority test and, when it passes, a stop
  // request; its generation, or nothing when not allowed.
  std::optional<std::uint64_t> stop_if_allowed(AppState& state, const CapturePermission& permission);

  // One start (with a request) or stop on the native-operation thread. The
  // shutdown's stop is never superseded: any later intent is a stop too.
  boost::asio::awaitable<AudioResult> operate(std::shared_ptr<AppState> state, std::uint64_t generation,
                                              std::optional<StartRequest> request, bool for_shutdown);

  // The native step; runs only on the native-operation thread.
  AudioResult execute(AppState& state, std::uint64_t generation, const std::optional<StartRequest>& request);

  // The audio part of agent shutdown: the packet loop gets `producer_limit`,
  // the native stop `stop_limit`; failures are logged.
  boost::asio::awaitable<void> shutdown(
      std::shared_ptr<AppState> state,
      std::chrono::steady_clock::duration producer_limit = std::chrono::seconds(1),
      std::chrono::steady_clock::duration stop_limit = std::chrono::seconds(5));

  bool shutdown_signalled() const { return shutdown_tx_.borrow(); }
  async::WatchReceiver<bool> subscribe_shutdown() const { return shutdown_tx_.subscribe(); }
  const std::shared_ptr<DeliveryGate>& gate() const { return gate_; }
  std::optional<std::string> last_error();

 private:
  struct Intent {
    std::uint64_t generation = 0;
    bool start = false;
    bool shutting_down = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run_worker(std::shared_ptr<AppState> state, std::uint64_t generation,
                  std::optional<StartRequest> request, async::OneshotSender<AudioResult> result_tx,
                  async::AsyncMutex::Guard guard);

  async::AsyncMutex op_lock_;
  std::shared_ptr<DeliveryGate> gate_ = std::make_shared<DeliveryGate>();
  async::WatchSender<bool> shutdown_tx_;
  std::mutex intent_mutex_;
  Intent intent_;
  std::mutex worker_mutex_;
  std::optional<Worker> worker_;
  std::mutex producer_mutex_;
  std::optional<async::TaskHandle> producer_;
  bool producer_owned_ = false;
  std::mutex status_mutex_;
  AudioStatus status_;
  std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;
};

}  // namespace virelant::audio
