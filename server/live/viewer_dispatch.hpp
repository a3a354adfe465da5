#pragma once
// What the agent does with each text message a Viewer sends on `/ws`: control
// hand-off and kicks through the live roster, clipboard writes, stream
// preferences and acknowledgements for the sender, upload-picker
// reservations, caret watching, and input for the Controller. Refusals are
// logged; only clipboard errors are answered.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/device/rate_limit.hpp"
#include "server/live/viewer_stream.hpp"
#include "server/session/connection_authority.hpp"
#include "shared/async/channel.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant {
struct AppState;
}
namespace virelant::live::caret {
class CaretSession;
}

namespace virelant::live {

// The connection's reply queue as its writers see it: every push and the
// end of the last writer wake the sender.
class ReplySender {
 public:
  ReplySender(async::ChannelSender<std::string> tx, std::shared_ptr<session::ConnectionWaker> waker)
      : tx_(std::move(tx)), waker_(std::move(waker)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender();

  // False when the sender has gone (the text is dropped).
  boost::asio::awaitable<bool> send(std::string text);
  // For threads off the run time: never waits; false when full or gone.
  std::function<bool(std::string)> thread_sink() const;

 private:
  async::ChannelSender<std::string> tx_;
  std::shared_ptr<session::ConnectionWaker> waker_;
};

struct ViewerConnection {
  std::shared_ptr<AppState> state;
  std::string session_key;
  std::uint64_t connection_id = 0;
  bool has_session = false;
  // Who the lines this connection causes are counted for.
  logging::Cause cause;
  device::input::rate::ConnState conn_state;
  device::input::rate::RateLimits limits;
  ReplySender replies;
  std::shared_ptr<ViewerStreamControl> stream;
  std::unique_ptr<live::caret::CaretSession> caret;
  std::uint64_t caret_requests = 0;  // saturates

  ViewerConnection(std::shared_ptr<AppState> state, std::string session_key, std::uint64_t connection_id,
                   bool has_session, device::input::rate::RateLimits limits, ReplySender replies,
                   std::shared_ptr<ViewerStreamControl> stream);
  ~ViewerConnection();
  ViewerConnection(ViewerConnection&&) = delete;
};

// Handles one message completely (input included) before returning. A
// poisoned roster lock throws: the receiver task fails.
boost::asio::awaitable<void> dispatch_viewer_message(ViewerConnection& conn, std::string_view text,
                                                     std::chrono::steady_clock::time_point received_at);

}  // namespace virelant::live
