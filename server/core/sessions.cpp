/*
 * Issues session tokens, checks and renews them, and removes those that have ended. A token read
 * from the authorization header goes to validate_session, which finds and extends its entry under
 * the table's mutex; creation, invalidation and the purge take the same mutex. An entry stores a
 * sliding idle end, while the absolute end is worked out from its creation time at each check. Two
 * endless coroutines run the idle sweep and the purge, each waiting one period before its first
 * round.
 */
#include "server/core/sessions.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/direct_access_gate.hpp"
#include "server/core/request_security.hpp"
#include "shared/async/task.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

// Stops at the maximum: above max / 60 the product would wrap and turn a very long lifetime into a
// short one.
std::uint64_t minutes_to_secs(std::uint64_t minutes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return minutes > kMax / 60 ? kMax : minutes * 60;
}

// A per-process SipHash key: which bucket a token falls in says nothing an
// outsider can compute.
const std::array<unsigned char, crypto_shorthash_KEYBYTES>& token_hash_key() {
  // Made once, on first use, and fixed from then on. A key that changed would send lookups to
  // other buckets and lose the sessions already stored.
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    base::random_bytes(std::span<std::uint8_t>(k.data(), k.size()));
    return k;
  }();
  return key;
}

http::Response json_error(std::uint16_t status, const nlohmann::json& body) {
  return http::Response::json_text(status, body.dump());
}

}  // namespace

std::size_t SessionsTable::Hash::operator()(std::string_view key) const {
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   token_hash_key().data());
  std::size_t h = 0;
  // Packs the hash bytes with the first one highest. Where size_t is narrower than the hash, the
  // remaining bytes are left out.
  for (std::size_t i = 0; i < sizeof(h) && i < out.size(); ++i) h = (h << 8) | out[i];
  return h;
}

// Only the keyed hash goes into the log cause, not the token. An empty token means no session, so
// the line is counted with those of unpaired peers.
logging::Cause session_cause(std::string_view validated_token) {
  if (validated_token.empty()) return logging::Cause::unpaired();
  return logging::Cause::session(SessionsTable::Hash{}(validated_token));
}

// Ordinary comparison may stop at the first differing byte, and its timing could then show how
// much of a guessed token was right.
bool SessionsTable::Equal::operator()(std::string_view a, std::string_view b) const {
  return base::constant_time_equal(a, b);
}

SessionLifetimes session_lifetimes_from_env(const EnvLookup& env) {
  namespace setting = base::setting;
  // Both idle settings are held to at least one minute.
  const auto idle_setting = base::read_optional(setting::session_idle_ttl_minutes, env);
  // The general lifetime is read only when the idle setting is absent.
  const std::uint64_t idle = idle_setting ? *idle_setting : base::read(setting::session_ttl_minutes, env);
  // The absolute limit is raised to the idle one when it is smaller: idle 120 and absolute 60
  // minutes give 120 for both.
  const std::uint64_t absolute = std::max(base::read(setting::session_absolute_ttl_minutes, env), idle);
  return SessionLifetimes{minutes_to_secs(idle), minutes_to_secs(absolute)};
}

SessionLifetimes session_lifetimes_from_env() { return session_lifetimes_from_env(process_env()); }

SessionClock::time_point saturating_add(SessionClock::time_point at, std::uint64_t secs) {
  return base::saturating_add(at, std::chrono::duration<std::uint64_t>(secs));
}

std::chrono::seconds idle_viewer_timeout_from_env(const EnvLookup& env) {
  return base::read_duration<std::chrono::seconds>(base::setting::idle_session_timeout_seconds, env);
}

std::string generate_session_token() {
  // The random bytes are wiped when `secret` goes out of scope.
  const base::SecretBytes secret = base::random_secret();
  return base::secret_text(secret);
}

CreatedSession create_session(AppState& state, SessionClock::time_point now) {
  CreatedSession created{generate_session_token(), state.idle_session_lifetime_secs};
  // The first expiry uses the idle lifetime alone; the absolute limit comes in when the session is
  // validated.
  SessionInfo info{now, saturating_add(now, state.idle_session_lifetime_secs), std::nullopt};
  std::lock_guard lock(state.sessions.mutex);
  state.sessions.sessions.insert_or_assign(created.token, std::move(info));
  return created;
}

CreatedSession create_session_from_pairing(AppState& state) {
  auto created = create_session(state);
  logging::log_info("Pairing successful: session created (ttl=" + std::to_string(created.ttl_seconds) + "s)");
  return created;
}

bool validate_session(std::string_view token, SessionsTable& table, std::uint64_t idle_secs,
                      std::uint64_t absolute_secs, SessionClock::time_point now) {
  if (token.empty()) return false;
  // Held for lookup, renewal and removal, so no other thread can erase the entry while `session`
  // refers to it.
  std::lock_guard lock(table.mutex);
  const auto it = table.sessions.find(token);
  if (it == table.sessions.end()) return false;
  SessionInfo& session = it->second;
  const auto absolute_end = saturating_add(session.created_at, absolute_secs);
  if (now < session.expires_at && now < absolute_end) {
    // Each use moves the idle end forward, but not past the absolute end. With idle 600 s and
    // absolute 1000 s, a use 500 s after creation gives min(1000, 1100) = 1000, and at 1000 s the
    // session is refused.
    session.expires_at = std::min(absolute_end, saturating_add(now, idle_secs));
    return true;
  }
  table.sessions.erase(it);
  return false;
}

bool validate_session(std::string_view token, AppState& state, SessionClock::time_point now) {
  return validate_session(token, state.sessions, state.idle_session_lifetime_secs,
                          state.absolute_session_lifetime_secs, now);
}

void invalidate_session_token(std::string_view token, SessionsTable& table) {
  std::lock_guard lock(table.mutex);
  const auto it = table.sessions.find(token);
  if (it != table.sessions.end()) table.sessions.erase(it);
}

std::string bearer_token(const http::Headers& headers) {
  constexpr std::string_view kPrefix = "Bearer ";
  const auto value = headers.get("authorization");
  if (!value || !http::is_visible_ascii_or_tab(*value) || !value->starts_with(kPrefix)) return {};
  return std::string(value->substr(kPrefix.size()));
}

std::expected<std::string, http::Response> extract_session_token(const http::Headers& headers) {
  std::string token = bearer_token(headers);
  if (token.empty())
    return std::unexpected(json_error(401, {{"error", "Authorization bearer token required"}}));
  return token;
}

bool entrance_authorized(const AppState& state, const http::Headers& headers) {
  if (!state.direct_access) return false;
  const auto cookie = entrance_cookie_id(headers);
  return cookie && state.direct_access->authorize_entrance(*cookie).authorized;
}

// An empty string on success means that no session was needed, so callers must not treat it as a
// token. A live entrance asks for a session even where pairing is not required.
std::expected<std::string, http::Response> authenticated_session(const http::Headers& headers,
                                                                 AppState& state) {
  std::string token = bearer_token(headers);
  // On this computer alone no session is needed.
  if (!entrance_authorized(state, headers) && !state.mode_requires_pairing) return std::string();
  if (!validate_session(token, state)) {
    return std::unexpected(json_error(401, {{"code", "UNAUTHORIZED"}, {"error", "Unauthorized"}}));
  }
  return token;
}

std::size_t purge_expired_sessions(SessionsTable& table, SessionClock::time_point now) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(table.mutex);
    // An entry whose end equals `now` is removed, in step with validate_session, which admits only
    // before the end.
    removed =
        std::erase_if(table.sessions, [now](const auto& entry) { return entry.second.expires_at <= now; });
  }
  if (removed > 0)
    logging::log_info("Session cleanup: removed " + std::to_string(removed) + " expired sessions");
  return removed;
}

std::size_t sweep_idle_sessions(AppState& state) {
  if (!state.live_roster) return 0;
  // The roster lock is released before the sessions lock is taken.
  const std::vector<std::string> tokens = state.live_roster->remove_idle_sessions(state.idle_viewer_timeout);
  // The tokens are revoked before presence is broadcast. One that is already gone from the table
  // is skipped without error.
  for (const auto& token : tokens) invalidate_session_token(token, state.sessions);
  if (!tokens.empty()) state.live_roster->broadcast_presence();
  return tokens.size();
}

boost::asio::awaitable<void> run_idle_session_sweep(std::shared_ptr<AppState> state) {
  while (true) {
    // Waits outside the try block, so only a failure of the sweep itself is logged and survived.
    co_await async::sleep_for(kIdleSweepPeriod);
    try {
      sweep_idle_sessions(*state);
    } catch (const std::exception& e) {
      // One failed round must not end the sweep.
      logging::log_error(std::string("Idle session sweep failed: ") + e.what());
    }
  }
}

boost::asio::awaitable<void> run_expired_session_purge(std::shared_ptr<AppState> state) {
  while (true) {
    co_await async::sleep_for(kSessionPurgePeriod);
    purge_expired_sessions(state->sessions);
  }
}

}  // namespace virelant
