#pragma once
// The `/ws/audio` session: time-limited authentication, the listen check,
// hello, protocol and status, the fan-out of audio frames, the small client
// protocol (ping, getStatus, close) and the rules that end a socket.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/websocket.hpp"
#include "server/media/audio/audio_types.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::audio {

// Why a socket ends.
enum class End : std::uint8_t {
  ClientClosed = 0,
  SendFailed = 1,
  AuthorityLost = 2,
  TimedOut = 3,
  TooSlow = 4,
  Shutdown = 5
};

inline constexpr std::string_view kListenRefused =
    "Only Admin/Controller can listen to internal audio. Idle sessions cannot receive audio.";
inline constexpr std::string_view kAuthorityRevokedText = "Audio authority revoked";
inline constexpr std::size_t kMaxClientMessageBytes = 8192;
inline constexpr std::size_t kReplyCapacity = 32;

// The listen permission of one socket.
struct Permission {
  std::string token;  // empty when the authentication returned none
  std::shared_ptr<AppState> state;
  bool session_check = false;

  // Under the roster lock: not quarantined, not shutting down, internal
  // audio on, and with the session check a valid session that is the Admin
  // or the Controller.
  bool allowed() const;
  // Whether a refused socket may learn that internal audio is switched off.
  bool privileged() const;
};

// The status message ("type":"status"), with the wire codec unless asked
// without it.
std::string status_message(AppState& state, bool without_codec);
std::string hello_message(const AudioStatus& status);
std::string protocol_message(const AudioStatus& status);

struct TransportTimings {
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration check_interval = std::chrono::seconds(1);
  std::chrono::steady_clock::duration auth_limit = std::chrono::seconds(30);
};

// Runs one upgraded /ws/audio connection to its end.
boost::asio::awaitable<void> handle_audio_socket(std::shared_ptr<http::WebSocketConnection> ws,
                                                 std::shared_ptr<AppState> state, bool direct_access,
                                                 bool effective_auth_required,
                                                 boost::asio::ip::address client_address,
                                                 TransportTimings timings = {});

}  // namespace virelant::audio
