#pragma once
// A Viewer connection's entry into the roster: admission with the
// screen-lease rules, the first presence snapshot and the upload-picker
// reservation. The disconnect is the live connection's (live::finish_connection).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/session/presence_sessions.hpp"

namespace virelant {
struct SessionInfo;
}

namespace virelant::session {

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
std::expected<Registration, std::uint16_t> register_connection(
    AppState& state, std::string_view session_key, bool has_session,
    std::optional<std::string_view> user_agent, const std::optional<ScreenConnectionRequest>& request,
    LiveClock::time_point now = LiveClock::now());

struct Bootstrap {
  std::string public_id;
  std::optional<std::string> presence;
  std::shared_ptr<ConnectionAuthority> authority;
};

std::optional<Bootstrap> bootstrap_presence(AppState& state, std::string_view session_key,
                                            std::uint64_t connection_id);

// Alive without being extended: both lifetimes strictly ahead.
bool session_alive(const AppState& state, const SessionInfo& info, LiveClock::time_point now);

void prepare_upload_picker(AppState& state, std::string_view session_key, std::uint64_t connection_id,
                           LiveClock::time_point now = LiveClock::now());
void cancel_upload_picker(AppState& state, std::uint64_t connection_id);

}  // namespace virelant::session
