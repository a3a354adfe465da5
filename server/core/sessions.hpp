#pragma once
// Viewer sessions: opaque bearer tokens with a sliding idle lifetime capped by
// an absolute one, the sessions table in AppState, the `authorization`
// header rules, the session gate of the Viewer-facing handlers, and the two
// background tasks that drop stale sessions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/core/config.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant {

struct AppState;

using SessionClock = std::chrono::steady_clock;

struct SessionInfo {
  SessionClock::time_point created_at;
  SessionClock::time_point expires_at;  // slides forward on use, never past created_at + absolute
  std::optional<std::string> screen_lease_revision;
};

// Token → session. Lock order: roster lock, then this one.
struct SessionsTable {
  // Tokens are found through a per-process keyed hash and compared in
  // constant time, so lookup timing tells nothing about a token.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  std::mutex mutex;
  std::unordered_map<std::string, SessionInfo, Hash, Equal> sessions;
};

// Lifetimes in whole seconds, fixed at start-up.
struct SessionLifetimes {
  std::uint64_t idle_secs = 1440 * 60;
  std::uint64_t absolute_secs = 10080 * 60;

  bool operator==(const SessionLifetimes&) const = default;
};

// VIRELANT_SESSION_IDLE_TTL_MINUTES, else VIRELANT_SESSION_TTL_MINUTES, else
// 1440 (at least 1); VIRELANT_SESSION_ABSOLUTE_TTL_MINUTES, default 10080, at
// least the idle minutes. Minutes to seconds saturates.
SessionLifetimes session_lifetimes_from_env(const EnvLookup& env);
SessionLifetimes session_lifetimes_from_env();

// VIRELANT_IDLE_SESSION_TIMEOUT_SECONDS, default 3600 s: how long an idle
// Viewer stays connected, independent of the session lifetimes.
std::chrono::seconds idle_viewer_timeout_from_env(const EnvLookup& env);

// `at` plus `secs`, held at the clock's last instant instead of overflowing.
SessionClock::time_point saturating_add(SessionClock::time_point at, std::uint64_t secs);

// 32 secure random bytes in URL-safe base64 without padding (43 characters).
std::string generate_session_token();

struct CreatedSession {
  std::string token;
  std::uint64_t ttl_seconds = 0;  // the idle lifetime
};

// Inserts a new session living for the idle lifetime from `now`.
CreatedSession create_session(AppState& state, SessionClock::time_point now = SessionClock::now());

// create_session, then the "Pairing successful" info line.
CreatedSession create_session_from_pairing(AppState& state);

// True for a live session, which is renewed (sliding idle expiry, capped by
// the absolute lifetime). A dead session is removed on the spot; an empty
// token is refused without taking the lock.
bool validate_session(std::string_view token, SessionsTable& table, std::uint64_t idle_secs,
                      std::uint64_t absolute_secs, SessionClock::time_point now = SessionClock::now());

// validate_session against the state's table and lifetimes.
bool validate_session(std::string_view token, AppState& state,
                      SessionClock::time_point now = SessionClock::now());

void invalidate_session_token(std::string_view token, SessionsTable& table);

// Who caused a line, for a token the session gate validated: its session,
// by the token's keyed hash (never the token), or with an empty token every
// peer without a session.
logging::Cause session_cause(std::string_view validated_token);

// The rest of the first `authorization` header after exactly "Bearer ", when
// the value is tab or visible ASCII only; "" otherwise.
std::string bearer_token(const http::Headers& headers);

// The bearer token, or 401 {"error":"Authorization bearer token required"}
// when it is missing or empty.
std::expected<std::string, http::Response> extract_session_token(const http::Headers& headers);

// Whether the request carries an entrance cookie that the Direct Access
// state accepts as a live entrance authorization.
bool entrance_authorized(const AppState& state, const http::Headers& headers);

// The session gate of the Viewer-facing handlers. Without a live entrance
// authorization and in Local mode: an empty token (no session needed).
// Otherwise the validated token, or 401 {"code":"UNAUTHORIZED","error":"Unauthorized"}.
std::expected<std::string, http::Response> authenticated_session(const http::Headers& headers,
                                                                 AppState& state);

// Removes every session whose expiry is not later than `now`; the count removed.
std::size_t purge_expired_sessions(SessionsTable& table, SessionClock::time_point now = SessionClock::now());

// What the sessions code reads of the live roster, which its own area owns.
// While AppState holds none, nobody is Admin and nothing is idle.
class LiveRosterAccess {
 public:
  virtual ~LiveRosterAccess() = default;
  // Under the roster lock: the roster is not quarantined, has an Admin, and
  // the Admin's session key equals `token`.
  virtual bool is_admin(std::string_view token) const = 0;
  // Under the roster lock, taken directly: removes (last first) every entry
  // that is not the Admin, has the Idle control role and connected more than
  // `timeout` ago; revokes each one's connection authority (not wide), drops
  // its control requests and logs "Idle session timed out: " + its label.
  // Releases the lock and returns the removed entries' session tokens.
  virtual std::vector<std::string> remove_idle_sessions(std::chrono::seconds timeout) = 0;
  // Broadcasts presence once to every Viewer.
  virtual void broadcast_presence() = 0;
};

// One round of the idle sweep: the roster removes idle Viewers, then their
// sessions are invalidated (never with both locks held). The count removed.
std::size_t sweep_idle_sessions(AppState& state);

inline constexpr std::chrono::seconds kIdleSweepPeriod{60};
inline constexpr std::chrono::seconds kSessionPurgePeriod{300};

// Background tasks for the start-up sequence; they run until aborted.
boost::asio::awaitable<void> run_idle_session_sweep(std::shared_ptr<AppState> state);
boost::asio::awaitable<void> run_expired_session_purge(std::shared_ptr<AppState> state);

}  // namespace virelant
