#pragma once
// The live roster: one entry per session key with a registered Viewer
// connection, the Admin and Controller roles, pending control requests and
// the upload-picker reservation. Every operation runs on a roster the caller
// holds under the roster lock; none locks, none sends. Callers broadcast the
// new presence afterwards.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/core/fixed_text.hpp"
#include "server/session/connection_authority.hpp"
#include "shared/base/setting.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::session {

using LiveClock = std::chrono::steady_clock;

enum class ControlRole { Controller = 0, Idle = 1 };
enum class ControlRequestStatus { None = 0, Pending = 1, Denied = 2, Expired = 3 };

std::string_view control_role_text(ControlRole role);
std::string_view control_request_status_text(ControlRequestStatus status);

struct ConnectedSession {
  std::string session_key;
  std::string public_id;
  std::shared_ptr<ConnectionAuthority> authority;
  std::string label;
  LiveClock::time_point created_at;
  LiveClock::time_point connected_at;
  std::uint64_t connection_id = 0;
  bool is_admin = false;
  ControlRole control_role = ControlRole::Idle;
  bool removed = false;
  ControlRequestStatus control_request_status = ControlRequestStatus::None;
};

struct PendingRequest {
  std::string session_key;
  LiveClock::time_point requested_at;
  LiveClock::duration ttl;
};

struct UploadPickerNone {
  bool operator==(const UploadPickerNone&) const = default;
};
struct UploadPickerReserved {
  std::uint64_t connection_id = 0;
  LiveClock::time_point deadline;
  bool operator==(const UploadPickerReserved&) const = default;
};
struct UploadPickerAwaitingRecovery {
  std::string screen_lease_revision;
  LiveClock::time_point deadline;
  bool operator==(const UploadPickerAwaitingRecovery&) const = default;
};
using UploadPickerState = std::variant<UploadPickerNone, UploadPickerReserved, UploadPickerAwaitingRecovery>;

struct RemovedSession {
  bool was_controller = false;
  bool was_admin = false;
  std::string label;
};

struct SessionInfoMsg {
  std::string id;
  std::string label;
  bool is_admin = false;
  ControlRole control_role = ControlRole::Idle;
  ControlRequestStatus control_request_status = ControlRequestStatus::None;
  bool is_current = false;
};

struct PresenceUpdateMsg {
  std::vector<SessionInfoMsg> sessions;
  std::optional<std::string> admin_session_id;
  std::optional<std::string> controller_session_id;

  // Compact JSON, members in declared order.
  std::string to_json() const;
};

// {"targetSessionId":...,"type":"session_kicked"}: members sorted by name.
std::string session_kicked_message(std::string_view target_public_id);

struct PresenceConfig {
  std::chrono::seconds controller_release_grace{10};
  bool upload_requires_controller = true;
  std::chrono::seconds control_request_ttl{60};
};

// From the environment; durations are held to what the live clock counts.
PresenceConfig parse_presence_config(const base::EnvLookup& env);
PresenceConfig parse_presence_config();

// The browser name chosen from a user agent, if any.
std::optional<std::string> browser_name(std::string_view user_agent);

// False for pointer, keyboard and caret messages unless the connection is
// the Controller.
bool controller_input_allowed(std::string_view message_type, bool is_controller);
// The type's fixed words when only the Controller may send it.
std::optional<logging::Words> controller_only_type(std::string_view message_type);

class PresenceSessions {
 public:
  using Error = FixedText;  // one of the fixed refusal texts

  std::vector<ConnectedSession> sessions;
  std::vector<PendingRequest> pending_requests;
  std::optional<std::string> admin_session_id;
  std::optional<std::string> controller_session_id;
  UploadPickerState upload_picker = UploadPickerNone{};
  std::uint64_t next_connection_id = 1;
  std::uint32_t next_device_number = 1;
  bool quarantined = false;
  bool poison_cleanup_pending = false;

  std::optional<std::uint64_t> add_session(std::string_view key, std::optional<std::string_view> user_agent,
                                           LiveClock::time_point now = LiveClock::now());
  std::optional<RemovedSession> remove_session(std::string_view key, std::uint64_t connection_id);
  std::expected<std::string, Error> kick_session(std::string_view requester,
                                                 std::string_view target_public_id);
  // `ttl` from the setting, held to what the live clock counts.
  std::expected<void, Error> request_control(std::string_view requester, std::chrono::seconds ttl,
                                             LiveClock::time_point now = LiveClock::now());
  std::expected<void, Error> take_vacant_control(std::string_view requester);
  std::expected<void, Error> approve_control_request(std::string_view requester,
                                                     std::string_view target_public_id);
  std::expected<void, Error> deny_control_request(std::string_view requester,
                                                  std::string_view target_public_id);
  std::expected<void, Error> release_control(std::string_view requester);
  bool expire_old_requests(LiveClock::time_point now = LiveClock::now());

  bool is_admin(std::string_view key) const;
  bool is_controller(std::string_view key) const;
  std::optional<std::string> get_session_label(std::string_view key) const;
  PresenceUpdateMsg serialize(std::optional<std::string_view> current_key) const;

  ConnectedSession* find(std::string_view key);
  const ConnectedSession* find(std::string_view key) const;
  ConnectedSession* find_public(std::string_view public_id);
  bool has_pending(std::string_view key) const;

 private:
  std::string make_label(std::optional<std::string_view> user_agent);
  void demote_controllers();
  void erase_key(std::string_view key);
};

// Takes the roster lock, then the sessions table's lock.
std::expected<void, PresenceSessions::Error> reclaim_control_for_connection(
    AppState& state, std::string_view requester, std::uint64_t requester_connection_id,
    std::string_view expected_controller_public_id, LiveClock::time_point now = LiveClock::now());

inline constexpr std::string_view kLifecycleTarget = "virelant_server::ws_connection_lifecycle";

}  // namespace virelant::session
