#pragma once
// A registered Viewer connection's life: the record its socket session owns,
// the disconnect (roster, input holdings, Block Target Input and Privacy
// Screen when the last session leaves, the Controller's grace period) and the
// log lines about how its tasks ended.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/media/remote_perf_metrics.hpp"
#include "shared/async/task.hpp"
#include "shared/async/watch.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::live {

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
  media::ViewerMetricsGuard metrics_guard_;
  std::optional<async::TaskHandle> sender_task_;
  std::optional<async::TaskHandle> receiver_task_;
};

// True when this call removed the connection's roster entry.
boost::asio::awaitable<bool> finish_connection(std::shared_ptr<AppState> state, std::string session_key,
                                               std::uint64_t connection_id);

// Log lines about how a socket task ("sender", "receiver") ended.
void observe_outcome(std::string_view task_name, const async::TaskOutcome& outcome, bool early_end_expected);

}  // namespace virelant::live
