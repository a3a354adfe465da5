#pragma once
// The tray's menu as data: the four tray items and the application menu's
// Quit, with their ids, labels and enabled flags. The window shell draws it
// (a tray icon and a menu bar); test builds read it back. The status loop
// refreshes the status line and the Stop item every 3 seconds.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <future>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

inline constexpr std::string_view kAppMenuQuitId = "virelant-app-menu-quit";
inline constexpr std::string_view kOpenId = "virelant-open";
inline constexpr std::string_view kStatusId = "virelant-remote-status";
inline constexpr std::string_view kStopId = "virelant-stop-remote-access";
inline constexpr std::string_view kQuitId = "virelant-quit";
inline constexpr std::string_view kStatusPrefix = "Remote Access Status: ";

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

// One computed status: the word after kStatusPrefix and whether Stop is enabled.
struct TrayStatus {
  std::string word;
  bool stop_enabled = false;
  bool operator==(const TrayStatus&) const = default;
};

class TrayModel {
 public:
  TrayModel();

  // The four tray items in menu order, then the application menu's Quit.
  std::vector<MenuItem> snapshot() const;

  // Applies `status` unless it is what was applied last; true when the menu
  // changed. `on_change` (the drawn menu) is told of each change.
  bool apply(const TrayStatus& status);
  void set_on_change(std::function<void(const MenuItem& status, const MenuItem& stop)> on_change);

 private:
  mutable std::mutex mutex_;
  std::vector<MenuItem> items_;
  std::optional<TrayStatus> applied_;
  std::function<void(const MenuItem&, const MenuItem&)> on_change_;
};

// The status word and Stop's flag from the agent record, or none when the
// record is busy or changed while it was read (the line stays as it is).
boost::asio::awaitable<std::optional<TrayStatus>> compute_tray_status(supervision::ServerProcessState& s);

// Ticks at once, then every 3 seconds, until cancelled.
boost::asio::awaitable<void> run_tray_status_loop(supervision::ServerProcessState& s, TrayModel& model);

// The status loop on the run time, ended by stop() (or the destructor),
// which waits for it: it must end while the run time still runs, as a timer
// left in a coroutine frame may not outlive the run time's services. Once
// stopped it holds nothing of the run time and may outlast it.
class TrayStatusLoop {
 public:
  TrayStatusLoop(boost::asio::any_io_executor runtime, supervision::ServerProcessState& s, TrayModel& model);
  ~TrayStatusLoop() { (void)stop(); }
  TrayStatusLoop(const TrayStatusLoop&) = delete;
  TrayStatusLoop& operator=(const TrayStatusLoop&) = delete;
  // Waits at most `limit` when given; false when the loop is still out (in
  // a native call of its tick): it then refers to the run time, the record
  // and the model until the process ends.
  bool stop(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  boost::asio::cancellation_signal signal_;
  std::future<void> done_;
};

}  // namespace virelant::desktop_shell
