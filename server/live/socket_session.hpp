#pragma once
// A registered `/ws` connection from its opening messages to its removal
// from the roster: the receiver and sender tasks and how they end.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/websocket.hpp"
#include "server/device/rate_limit.hpp"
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
                                           const input::rate::RateLimits& rate_limits);

// The sender's sources in priority order. Each round looks at them in this
// order after taking the waker's epoch; nothing ready means waiting for the
// epoch to move, which every source's producer bumps after changing it.
enum class SenderSource { Authority, CaptureState, Displayed, SessionCheck, Wake, Frame, Event, Clipboard, Reply, None };

// One prioritised select: `poll` looks at every source in order and returns
// the first ready one (nothing when none is). The epoch is read before the
// poll, so a change that lands between the poll and the wait has already
// moved it and the wait completes at once: no wake-up is lost. The wait also
// ends at `deadline`, after which `poll` is asked again.
template <class Poll>
boost::asio::awaitable<SenderSource> select_next_source(const session::ConnectionWaker& waker, Poll poll,
                                                        std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    const auto epoch = waker.epoch();
    const std::optional<SenderSource> ready = poll();
    if (ready) co_return *ready;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // The timer loses almost every time: its cancellation comes back as an
    // error code, not as a thrown exception (an unwind per wake-up).
    co_await (waker.wait(epoch) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  }
}

}  // namespace virelant::live
