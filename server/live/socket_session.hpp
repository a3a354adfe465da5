#pragma once
// A registered `/ws` connection from its opening messages to its removal
// from the roster: the receiver and sender tasks and how they end.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/device/rate_limit.hpp"
#include "server/http/websocket.hpp"
#include "server/session/connection_authority.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::live {

struct SocketSessionParams {
  std::uint64_t connection_id = 0;
  std::string session_key;
  bool has_session = false;
  std::optional<std::string> user_agent;
  bool h264_requested = false;
  bool direct_access = false;
  bool effective_auth_required = false;
  std::chrono::steady_clock::duration session_check_period = std::chrono::seconds(60);
};

inline constexpr std::size_t kReplyQueueCapacity = 64;

// Returns once the connection has left the roster.
boost::asio::awaitable<void> handle_socket(std::shared_ptr<http::WebSocketConnection> ws,
                                           std::shared_ptr<AppState> state, SocketSessionParams params,
                                           const device::input::rate::RateLimits& rate_limits);

// The sender's sources in priority order. Each round looks at them in this
// order after taking the waker's epoch; nothing ready means waiting for the
// epoch to move, which every source's producer bumps after changing it.
enum class SenderSource {
  Authority,
  CaptureState,
  Displayed,
  SessionCheck,
  Wake,
  Frame,
  Event,
  Clipboard,
  Reply,
  None
};

// One prioritised select: `poll` looks at every source in order and returns
// the first ready one (nothing when none is). Timed sources wake the waker
// themselves (a timer that notifies it), so the wait is the waker's alone:
// no timer per round, no race of two operations to unwind.
template <class Poll>
boost::asio::awaitable<SenderSource> select_next_source(const session::ConnectionWaker& waker, Poll poll) {
  return async::wait_any(waker, std::move(poll));
}

}  // namespace virelant::live
