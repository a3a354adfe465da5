#pragma once
// The sending half of a `/ws` connection: everything written to the Viewer
// after the handshake goes through the sink, and the sender task decides
// what goes next.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/websocket.hpp"
#include "server/live/viewer_stream.hpp"
#include "server/media/capture_health.hpp"
#include "server/session/connection_authority.hpp"
#include "server/session/registration.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/channel.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::live {

inline constexpr std::string_view kSessionExpired = "Session expired or revoked";
inline constexpr std::string_view kConnectionRevoked = "Screen connection revoked";
inline constexpr std::string_view kAuthorityRevoked = "Screen connection authority revoked";
inline constexpr std::uint16_t kCloseCaptureUnavailable = 1011;
inline constexpr std::string_view kCaptureUnavailableReason = "Screen capture unavailable";
inline constexpr std::string_view kCaptureUnavailableText =
    R"({"type":"capture_status","state":"unavailable","code":"CAPTURE_UNAVAILABLE"})";

// The sink half: every frame passes the live check; the close is sent once.
struct AuthorizedSender {
  std::shared_ptr<http::WebSocketConnection> ws;
  std::shared_ptr<session::ConnectionAuthority> authority;
  bool closed = false;

  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) {
    // The transition lock is not held across the write: a coroutine may
    // resume on another thread. A revocation during the write is seen by the
    // next frame.
    if (!authority->lock_if_live()) co_return std::unexpected(std::string(kAuthorityRevoked));
    co_return co_await ws->send_text(text);
  }

  boost::asio::awaitable<std::expected<void, std::string>> send_binary(std::vector<std::uint8_t> bytes) {
    if (!authority->lock_if_live()) co_return std::unexpected(std::string(kAuthorityRevoked));
    co_return co_await ws->send_binary(bytes);
  }

  // The same for a payload in two parts, which must stay alive until the
  // send completes.
  boost::asio::awaitable<std::expected<void, std::string>> send_binary_parts(
      std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    if (!authority->lock_if_live()) co_return std::unexpected(std::string(kAuthorityRevoked));
    co_return co_await ws->send_binary_parts(head, body);
  }

  boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) {
    if (closed) co_return;
    closed = true;
    co_await ws->close(code, reason);
  }

  // 4001, or 4002 for a wide revocation; nothing while live.
  boost::asio::awaitable<void> revocation_close() {
    if (!authority->is_revoked() || closed) co_return;
    co_await close(authority->is_superseded() ? session::kCloseLeaseRejected : session::kCloseSessionGone,
                   kConnectionRevoked);
  }
};

struct SenderInputs {
  std::shared_ptr<AppState> state;
  std::shared_ptr<AuthorizedSender> sink;
  std::shared_ptr<session::ConnectionWaker> waker;
  async::BroadcastReceiver<std::string> events;
  async::BroadcastReceiver<std::string> clipboard;  // "clipboard_update" texts
  async::ChannelReceiver<std::string> replies;
  std::string session_key;
  std::string public_id;
  bool has_session = false;
  bool direct_access = false;
  bool effective_auth_required = false;
  std::chrono::steady_clock::duration session_check_period;
  std::shared_ptr<ViewerStreamControl> stream;
  // Taken before the first opening message: the newest captured frame and
  // the capture state.
  async::WatchReceiver<media::FrameWatchValue> frames;
  async::WatchReceiver<media::CaptureState> capture_state;
};

// Runs until the connection must end; sends the revocation close itself.
// One task on the run time (either thread, one at a time); it waits on the
// connection's waker for all its sources (async::wait_any), encodes small
// patches in place without blocking and larger parts on the blocking pool.
boost::asio::awaitable<void> run_sender(std::shared_ptr<SenderInputs> in);

}  // namespace virelant::live
