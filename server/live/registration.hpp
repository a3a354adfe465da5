#pragma once
// A Viewer connection's entry into the roster and its exit: admission with
// the screen-lease rules, the first presence snapshot, the per-connection
// lifecycle record, the disconnect and the upload-picker reservation.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/media/remote_perf_metrics.hpp"
#include "server/live/presence_sessions.hpp"
#include "shared/async/task.hpp"
#include "shared/async/watch.hpp"

namespace virelant::live {

struct ScreenConnectionRequest {
  enum class Kind { Fresh, Recovery };
  Kind kind = Kind::Fresh;
  std::string revision;  // Recovery only
};

struct Registration {
  std::uint64_t connection_id = 0;
  std::string screen_lease_revision;
};

inline constexpr std::uint16_t kCloseSessionGone = 4001;
inline constexpr std::uint16_t kCloseLeaseRejected = 4002;
inline constexpr std::chrono::seconds kUploadPickerReservation{120};

// A refusal is the close code to send (4001 or 4002) with the reason
// "Screen registration rejected".
std::expected<Registration, std::uint16_t> register_connection(AppState& state, std::string_view session_key,
                                                               bool has_session,
                                                               std::optional<std::string_view> user_agent,
                                                               const std::optional<ScreenConnectionRequest>& request,
                                                               LiveClock::time_point now = LiveClock::now());

struct Bootstrap {
  std::string public_id;
  std::optional<std::string> presence;
  std::shared_ptr<ConnectionAuthority> authority;
};

std::optional<Bootstrap> bootstrap_presence(AppState& state, std::string_view session_key,
                                            std::uint64_t connection_id);

// Owned by the connection's socket session. Ending it sets the stop signal
// and aborts the sender task; the receiver ends on the stop signal.
class ConnectionLifecycle {
 public:
  ConnectionLifecycle(std::shared_ptr<AppState> state, std::string session_key, std::uint64_t connection_id);
  ~ConnectionLifecycle();
  ConnectionLifecycle(const ConnectionLifecycle&) = delete;
  ConnectionLifecycle& operator=(const ConnectionLifecycle&) = delete;

  const std::string& session_key() const { return session_key_; }
  std::uint64_t connection_id() const { return connection_id_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  async::WatchReceiver<bool> subscribe_stop() const { return stop_signal_.subscribe(); }
  void stop() { stop_signal_.send(true); }

  void set_tasks(async::TaskHandle sender, async::TaskHandle receiver) {
    sender_task_ = std::move(sender);
    receiver_task_ = std::move(receiver);
  }

  // finish_connection, then the end of the lifecycle.
  static boost::asio::awaitable<void> finish_before_tasks(std::unique_ptr<ConnectionLifecycle> lifecycle);

 private:
  std::string session_key_;
  std::shared_ptr<AppState> state_;
  async::WatchSender<bool> stop_signal_;
  std::uint64_t connection_id_;
  // Counts this Viewer as connected in the performance report.
  remote_perf::ViewerMetricsGuard metrics_guard_;
  std::optional<async::TaskHandle> sender_task_;
  std::optional<async::TaskHandle> receiver_task_;
};

// True when this call removed the connection's roster entry.
boost::asio::awaitable<bool> finish_connection(std::shared_ptr<AppState> state, std::string session_key,
                                               std::uint64_t connection_id);

void prepare_upload_picker(AppState& state, std::string_view session_key, std::uint64_t connection_id,
                           LiveClock::time_point now = LiveClock::now());
void cancel_upload_picker(AppState& state, std::uint64_t connection_id);

// Log lines about how a socket task ("sender", "receiver") ended.
void observe_outcome(std::string_view task_name, const async::TaskOutcome& outcome, bool early_end_expected);

}  // namespace virelant::live
