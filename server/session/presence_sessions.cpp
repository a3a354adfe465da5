/*
 * Keeps the roster consistent while sessions join, leave, are kicked and pass control around, and
 * renders it as JSON. A role is held twice, as a key on the roster and as a mark on the entry, and
 * role changes must update both. An entry that gains or loses control first has its role work
 * invalidated, so work begun under the old role counts as outdated. Control normally goes from
 * request_control to an approval, a denial or expiry, while take_vacant_control and
 * reclaim_control_for_connection need no request. Refusals come back before any role has changed.
 */
#include "server/session/presence_sessions.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/time.hpp"
#include "shared/base/uuid.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::session {
namespace {

using logging::Level;

// The agent's own account of who connected. The changes a Viewer's message
// makes (control, a kick), which it can repeat as fast as it sends, go
// through logging::account_line instead, as the requester's (always a
// session of the roster).
void info(std::string_view message) { logging::log(Level::Info, logging::kDefaultTarget, message); }

// A null entry gives "?", so expire_old_requests can still log a request whose session has no
// entry.
std::string label_or_unknown(const ConnectedSession* entry) {
  return entry ? entry->label : std::string("?");
}

}  // namespace

std::string_view control_role_text(ControlRole role) {
  return role == ControlRole::Controller ? "controller" : "idle";
}

std::string_view control_request_status_text(ControlRequestStatus status) {
  switch (status) {
    case ControlRequestStatus::None:
      return "none";
    case ControlRequestStatus::Pending:
      return "pending";
    case ControlRequestStatus::Denied:
      return "denied";
    case ControlRequestStatus::Expired:
      return "expired";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new status lacks its case.
  return "none";
}

std::string PresenceUpdateMsg::to_json() const {
  nlohmann::ordered_json out;
  out["type"] = "presence_update";
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : sessions) {
    nlohmann::ordered_json entry;
    entry["id"] = s.id;
    entry["label"] = s.label;
    entry["isAdmin"] = s.is_admin;
    entry["controlRole"] = control_role_text(s.control_role);
    entry["controlRequestStatus"] = control_request_status_text(s.control_request_status);
    entry["isCurrent"] = s.is_current;
    list.push_back(std::move(entry));
  }
  out["sessions"] = std::move(list);
  // Without an Admin the member is still written, as null, and likewise for the Controller below,
  // so a reader finds the same members in each update.
  out["adminSessionId"] =
      admin_session_id ? nlohmann::ordered_json(*admin_session_id) : nlohmann::ordered_json();
  out["controllerSessionId"] =
      controller_session_id ? nlohmann::ordered_json(*controller_session_id) : nlohmann::ordered_json();
  std::string text;
  text.reserve(128);
  // Labels come from our own table but may carry odd bytes: never throw.
  text += out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return text;
}

std::string session_kicked_message(std::string_view target_public_id) {
  nlohmann::json out;
  out["type"] = "session_kicked";
  out["targetSessionId"] = std::string(target_public_id);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Values are read through the given lookup, so a caller can supply settings without touching the
// process environment; the overload below passes the real one.
PresenceConfig parse_presence_config(const base::EnvLookup& env) {
  PresenceConfig config;
  config.controller_release_grace =
      base::read_duration<std::chrono::seconds>(base::setting::controller_release_grace_seconds, env);
  config.control_request_ttl =
      base::read_duration<std::chrono::seconds>(base::setting::control_request_ttl_seconds, env);
  config.upload_requires_controller = base::read(base::setting::upload_requires_controller, env);
  return config;
}

PresenceConfig parse_presence_config() { return parse_presence_config(base::process_env()); }

// The order of the tests decides, since user agents name several browsers at once. An Edge one
// also holds "Chrome/" and "Safari/", and a Chrome one holds "Safari/", so testing for Safari
// first would call all three Safari. With no match the label is just the device number.
std::optional<std::string> browser_name(std::string_view ua) {
  auto has = [ua](std::string_view needle) { return ua.find(needle) != std::string_view::npos; };
  if (has("Edg/")) return "Edge";
  if (has("Chrome/")) {
    if (has("Android")) return "Chrome (Android)";
    if (has("CriOS")) return "Chrome (iOS)";
    return "Chrome";
  }
  if (has("Safari/")) {
    if (has("iPhone") || has("iPad")) return "Safari (iOS)";
    return "Safari";
  }
  if (has("Firefox/")) return "Firefox";
  return std::nullopt;
}

// The comparison is exact and minds case, which is why both "mouseDown" and "mousedown" are
// listed. The words returned are the table's own, not the caller's text.
std::optional<logging::Words> controller_only_type(std::string_view type) {
  static constexpr std::array<logging::Words, 12> kControllerOnly = {
      "mousemove", "mouseDown", "mousedown", "mouseUp",   "mouseClick",        "scroll",
      "keydown",   "keyup",     "shortcut",  "textInput", "caret_watch_start", "caret_watch_stop"};
  const auto it = std::find_if(kControllerOnly.begin(), kControllerOnly.end(),
                               [type](logging::Words words) { return words.view() == type; });
  if (it == kControllerOnly.end()) return std::nullopt;
  return *it;
}

// A type outside the table passes for everyone, so a new input type stays open to idle sessions
// until it is added to kControllerOnly. From an idle session "scroll" gives false and an unlisted
// type gives true.
bool controller_input_allowed(std::string_view type, bool is_controller) {
  return is_controller || !controller_only_type(type);
}

// The pointer leads into the sessions vector, so adding or erasing an entry can invalidate it.
// Callers copy what they still need before erase_key.
ConnectedSession* PresenceSessions::find(std::string_view key) {
  for (auto& s : sessions)
    if (s.session_key == key) return &s;
  return nullptr;
}

const ConnectedSession* PresenceSessions::find(std::string_view key) const {
  for (const auto& s : sessions)
    if (s.session_key == key) return &s;
  return nullptr;
}

// The messages built here name sessions by public id and leave out the session key, so a target
// named by a client is looked up this way.
ConnectedSession* PresenceSessions::find_public(std::string_view public_id) {
  for (auto& s : sessions)
    if (s.public_id == public_id) return &s;
  return nullptr;
}

// request_control asks this before it adds a request, which holds a key to one pending request at
// a time.
bool PresenceSessions::has_pending(std::string_view key) const {
  return std::any_of(pending_requests.begin(), pending_requests.end(),
                     [key](const PendingRequest& r) { return r.session_key == key; });
}

// Numbers rise with each new entry and are not reused when a session leaves; after UINT32_MAX the
// count goes on from 1, skipping 0. With the counter at 3, a Firefox agent gives "Firefox (Device
// 3)" and an unknown one "Device 3".
std::string PresenceSessions::make_label(std::optional<std::string_view> user_agent) {
  const std::uint32_t n = next_device_number;
  next_device_number = next_device_number == UINT32_MAX ? 1 : next_device_number + 1;
  const auto browser = user_agent ? browser_name(*user_agent) : std::nullopt;
  if (browser) return *browser + " (Device " + std::to_string(n) + ")";
  return "Device " + std::to_string(n);
}

// Goes over all entries instead of just the one controller_session_id names, so no stray
// Controller mark outlives the reset. The callers reset that key themselves.
void PresenceSessions::demote_controllers() {
  for (auto& s : sessions) {
    if (s.control_role == ControlRole::Controller) {
      s.authority->invalidate_role_work();
      s.control_role = ControlRole::Idle;
    }
  }
}

// Entry and request go together, so no request is left for a session that is gone. The key is read
// throughout both passes and must not be a view into a string that is being erased.
void PresenceSessions::erase_key(std::string_view key) {
  std::erase_if(sessions, [key](const ConnectedSession& s) { return s.session_key == key; });
  std::erase_if(pending_requests, [key](const PendingRequest& r) { return r.session_key == key; });
}

// A known key keeps its entry, with label, roles and pending request, and only the connection is
// swapped. A new key gets its own entry, and the first one into an empty roster becomes Admin but
// not Controller. Returns the connection's id, or nothing while the roster is quarantined.
std::optional<std::uint64_t> PresenceSessions::add_session(std::string_view key,
                                                           std::optional<std::string_view> user_agent,
                                                           LiveClock::time_point now) {
  if (quarantined) return std::nullopt;
  const std::uint64_t c = next_connection_id++;
  if (auto* existing = find(key)) {
    // Must come before the authority is replaced: afterwards the roster no longer holds the old
    // one and could not stop its work.
    existing->authority->revoke_with_scope(true);
    existing->authority = ConnectionAuthority::create(c);
    existing->connection_id = c;
    existing->connected_at = now;
    existing->removed = false;
    info("Session reconnected: " + existing->label + " (role preserved, " + std::to_string(sessions.size()) +
         " sessions)");
    return c;
  }
  const bool first = sessions.empty();
  ConnectedSession entry;
  entry.session_key = std::string(key);
  entry.public_id = base::uuid_v7();
  entry.authority = ConnectionAuthority::create(c);
  entry.label = make_label(user_agent);
  entry.created_at = now;
  entry.connected_at = now;
  entry.connection_id = c;
  entry.is_admin = first;
  sessions.push_back(std::move(entry));
  // Read back from the roster because entry has been moved from.
  const std::string& label = sessions.back().label;
  if (first) {
    admin_session_id = std::string(key);
    info("Session connected: " + label + " (Admin, no controller assigned, 1 sessions)");
  } else {
    info("Session connected: " + label + " (Idle, " + std::to_string(sessions.size()) + " sessions)");
  }
  return c;
}

// Acts only if connection_id is still the entry's current one. Say a key connects as 7 and
// reconnects as 8: the late disconnect of 7 finds 8 and is ignored, so the new connection stays
// registered.
std::optional<RemovedSession> PresenceSessions::remove_session(std::string_view key,
                                                               std::uint64_t connection_id) {
  auto* entry = find(key);
  if (!entry) return std::nullopt;
  if (entry->connection_id != connection_id) {
    logging::log(Level::Debug, logging::kDefaultTarget, "Ignoring stale disconnect for " + entry->label);
    return std::nullopt;
  }
  // Roles and label are noted now, since erase_key destroys the entry they are read from.
  RemovedSession removed{controller_session_id == key, admin_session_id == key, entry->label};
  entry->authority->revoke_with_scope(false);
  // The caller's key may be a view of the entry's own session_key, which would vanish while
  // erase_key is still comparing with it.
  const std::string owned_key(key);
  erase_key(owned_key);
  if (removed.was_admin) {
    if (!sessions.empty()) {
      // New entries are appended and erasing keeps the order, so the front one has been on the
      // roster longest. A reconnect does not cost a session its place.
      auto& heir = sessions.front();
      heir.authority->invalidate_role_work();
      heir.is_admin = true;
      admin_session_id = heir.session_key;
      info("Admin reassigned to " + heir.label);
    } else {
      admin_session_id.reset();
    }
  }
  // Control is not handed on as the Admin role is; it stays vacant until someone takes it or is
  // approved. upload_picker keeps its state here, whereas kick_session clears it.
  if (removed.was_controller) {
    controller_session_id.reset();
    demote_controllers();
  }
  return removed;
}

// All checks come first, so a refusal changes nothing. The target's session key is returned
// because the public id can no longer be resolved once the entry is gone.
std::expected<std::string, PresenceSessions::Error> PresenceSessions::kick_session(
    std::string_view requester, std::string_view target_public_id) {
  if (quarantined || !is_admin(requester)) return std::unexpected(Error("only admin can kick"));
  auto* target = find_public(target_public_id);
  if (!target) return std::unexpected(Error("unknown target session"));
  std::string target_key = target->session_key;
  if (target_key == requester) return std::unexpected(Error("admin cannot kick itself"));
  // Like the key above, role and label are taken before erase_key, after which target no longer
  // points at this session.
  const bool was_controller = controller_session_id == target_key;
  const std::string label = target->label;
  target->removed = true;
  target->authority->revoke_with_scope(false);
  erase_key(target_key);
  if (was_controller) {
    upload_picker = UploadPickerNone{};
    controller_session_id.reset();
    demote_controllers();
  }
  logging::account_line(session_cause(requester), Level::Info, "Kick action",
                        "Kick action: " + label + " removed by admin");
  return target_key;
}

// Only records the wish; the role itself changes in approve_control_request. A denied or expired
// session may ask again, because just a request still pending stands in the way.
std::expected<void, PresenceSessions::Error> PresenceSessions::request_control(std::string_view requester,
                                                                               std::chrono::seconds ttl,
                                                                               LiveClock::time_point now) {
  auto* entry = find(requester);
  if (!entry) return std::unexpected(Error("unknown session"));
  if (entry->control_role == ControlRole::Controller) return std::unexpected(Error("already controller"));
  if (has_pending(requester)) return std::unexpected(Error("already pending"));
  // The live clock may count in finer units than seconds, so a huge ttl is capped in the cast
  // instead of overflowing.
  pending_requests.push_back(
      PendingRequest{std::string(requester), now, base::saturating_duration_cast<LiveClock::duration>(ttl)});
  entry->control_request_status = ControlRequestStatus::Pending;
  logging::account_line(session_cause(requester), Level::Info, "Control request created",
                        "Control request created: " + entry->label);
  return {};
}

// Needs no consent from the Admin, but works only while no key holds control.
std::expected<void, PresenceSessions::Error> PresenceSessions::take_vacant_control(
    std::string_view requester) {
  if (controller_session_id) return std::unexpected(Error("controller already taken"));
  auto* entry = find(requester);
  if (!entry) return std::unexpected(Error("unknown session"));
  // The session that gains control is invalidated too, so work authorised while it was idle does
  // not carry over into the new role.
  entry->authority->invalidate_role_work();
  entry->control_role = ControlRole::Controller;
  entry->control_request_status = ControlRequestStatus::None;
  // Left in place, the session's own request could later expire and mark the new Controller as
  // Expired. Requests of other sessions go on waiting.
  std::erase_if(pending_requests,
                [requester](const PendingRequest& r) { return r.session_key == requester; });
  upload_picker = UploadPickerNone{};
  controller_session_id = std::string(requester);
  logging::account_line(
      session_cause(requester), Level::Info, "Control granted immediately",
      "Control granted immediately: " + label_or_unknown(entry) + " (no active controller)");
  return {};
}

std::expected<void, PresenceSessions::Error> PresenceSessions::approve_control_request(
    std::string_view requester, std::string_view target_public_id) {
  if (quarantined || !is_admin(requester)) return std::unexpected(Error("only admin can approve"));
  auto* target = find_public(target_public_id);
  if (!target) return std::unexpected(Error("unknown target session"));
  const std::string target_key = target->session_key;
  if (!has_pending(target_key)) return std::unexpected(Error("no pending request for this session"));
  // This changes pending_requests only, so target still points at its entry in sessions.
  std::erase_if(pending_requests, [&](const PendingRequest& r) { return r.session_key == target_key; });
  if (controller_session_id) {
    // The stored key may match no entry; then there is nobody to demote and control simply moves
    // to the target.
    if (auto* old = find(*controller_session_id)) {
      old->authority->invalidate_role_work();
      old->control_role = ControlRole::Idle;
    }
  }
  target->authority->invalidate_role_work();
  target->control_role = ControlRole::Controller;
  target->control_request_status = ControlRequestStatus::None;
  // A reservation made under the former Controller does not pass to the new one.
  upload_picker = UploadPickerNone{};
  controller_session_id = target_key;
  logging::account_line(session_cause(requester), Level::Info, "Control request allowed",
                        "Control request allowed: " + target->label);
  return {};
}

std::expected<void, PresenceSessions::Error> PresenceSessions::deny_control_request(
    std::string_view requester, std::string_view target_public_id) {
  if (quarantined || !is_admin(requester)) return std::unexpected(Error("only admin can deny"));
  auto* target = find_public(target_public_id);
  if (!target) return std::unexpected(Error("unknown target session"));
  const std::string target_key = target->session_key;
  if (!has_pending(target_key)) return std::unexpected(Error("no pending request for this session"));
  std::erase_if(pending_requests, [&](const PendingRequest& r) { return r.session_key == target_key; });
  // Roles and upload picker stay as they are. The status remains Denied until the session asks
  // again or gains control.
  target->control_request_status = ControlRequestStatus::Denied;
  logging::account_line(session_cause(requester), Level::Info, "Control request denied",
                        "Control request denied: " + target->label);
  return {};
}

// Serves both a Controller giving up control and an Admin taking it away from someone else.
std::expected<void, PresenceSessions::Error> PresenceSessions::release_control(std::string_view requester) {
  const bool may = is_controller(requester) || (!quarantined && is_admin(requester));
  if (!may) return std::unexpected(Error("only controller or admin can release control"));
  // Cleared ahead of the next check, so an Admin's call ends a reservation even when there is no
  // Controller and an error is returned.
  upload_picker = UploadPickerNone{};
  if (!controller_session_id) return std::unexpected(Error("no active controller"));
  if (auto* controller = find(*controller_session_id)) {
    controller->authority->invalidate_role_work();
    controller->control_role = ControlRole::Idle;
  }
  controller_session_id.reset();
  logging::account_line(session_cause(requester), Level::Info, "Control released", "Control released");
  return {};
}

// Keys are collected first and requests erased last, so the list does not change while it is
// walked. The age must exceed the ttl: at 60 seconds, a request exactly 60 seconds old stays and a
// later call expires it. True means that at least one request ran out and the presence has
// changed.
bool PresenceSessions::expire_old_requests(LiveClock::time_point now) {
  std::vector<std::string> expired;
  for (const auto& r : pending_requests)
    if (now - r.requested_at > r.ttl) expired.push_back(r.session_key);
  for (const auto& key : expired) {
    auto* entry = find(key);
    if (entry) entry->control_request_status = ControlRequestStatus::Expired;
    info("Control request expired: " + label_or_unknown(entry));
  }
  std::erase_if(pending_requests, [&](const PendingRequest& r) {
    return std::find(expired.begin(), expired.end(), r.session_key) != expired.end();
  });
  return !expired.empty();
}

// In a quarantined roster nobody counts as Admin, nor as Controller in is_controller, whatever
// keys are stored.
bool PresenceSessions::is_admin(std::string_view key) const {
  return !quarantined && admin_session_id && *admin_session_id == key;
}

bool PresenceSessions::is_controller(std::string_view key) const {
  return !quarantined && controller_session_id && *controller_session_id == key;
}

std::optional<std::string> PresenceSessions::get_session_label(std::string_view key) const {
  if (const auto* entry = find(key)) return entry->label;
  return std::nullopt;
}

// Builds the roster as one recipient sees it: is_current is set where the entry's key equals
// current_key, and nowhere if none is given. Role keys are turned into public ids, and a key
// without an entry is reported as no holder.
PresenceUpdateMsg PresenceSessions::serialize(std::optional<std::string_view> current_key) const {
  PresenceUpdateMsg msg;
  msg.sessions.reserve(sessions.size());
  for (const auto& s : sessions) {
    msg.sessions.push_back(SessionInfoMsg{s.public_id, s.label, s.is_admin, s.control_role,
                                          s.control_request_status,
                                          current_key && *current_key == s.session_key});
  }
  if (admin_session_id)
    if (const auto* a = find(*admin_session_id)) msg.admin_session_id = a->public_id;
  if (controller_session_id)
    if (const auto* c = find(*controller_session_id)) msg.controller_session_id = c->public_id;
  return msg;
}

// Lets the Admin take control from a live Controller without a request. The checks all run before
// the first change and under both locks, so a refusal leaves the roster untouched and nothing can
// shift between check and takeover.
std::expected<void, PresenceSessions::Error> reclaim_control_for_connection(
    AppState& state, std::string_view requester, std::uint64_t requester_connection_id,
    std::string_view expected_controller_public_id, LiveClock::time_point now) {
  auto guard = state.roster->lock();
  auto& roster = *guard;
  std::lock_guard sessions_lock(state.sessions.mutex);
  const auto it = state.sessions.sessions.find(requester);
  if (it == state.sessions.sessions.end()) return std::unexpected(PresenceSessions::Error("invalid session"));
  // Counted from creation, so a later expires_at cannot carry a session past its full lifetime.
  // The sum saturates, so a very long lifetime does not wrap into the past. A session whose end
  // equals now is already invalid.
  const auto absolute_end = saturating_add(it->second.created_at, state.absolute_session_lifetime_secs);
  if (!(now < it->second.expires_at && now < absolute_end))
    return std::unexpected(PresenceSessions::Error("invalid session"));
  if (roster.quarantined || !roster.is_admin(requester))
    return std::unexpected(PresenceSessions::Error("only admin can reclaim"));
  // The key alone is not enough, as a reconnect keeps it: a call from connection 4 is refused once
  // the entry holds connection 5.
  auto* self = roster.find(requester);
  if (!self || self->connection_id != requester_connection_id || self->authority->is_revoked() ||
      self->removed)
    return std::unexpected(PresenceSessions::Error("obsolete admin connection"));
  if (!roster.controller_session_id) return std::unexpected(PresenceSessions::Error("no active controller"));
  if (*roster.controller_session_id == requester)
    return std::unexpected(PresenceSessions::Error("already controller"));
  // The Admin confirmed against one particular Controller. If control has moved to another session
  // since, the call is refused instead of demoting the newcomer.
  auto* controller = roster.find(*roster.controller_session_id);
  if (!controller || controller->public_id != expected_controller_public_id ||
      controller->authority->is_revoked() || controller->removed)
    return std::unexpected(PresenceSessions::Error("controller changed since confirmation"));
  // The two pointers name different entries, since a requester who is already Controller was
  // refused above, and both stay valid because sessions is not resized here.
  controller->authority->invalidate_role_work();
  controller->control_role = ControlRole::Idle;
  self->authority->invalidate_role_work();
  self->control_role = ControlRole::Controller;
  self->control_request_status = ControlRequestStatus::None;
  std::erase_if(roster.pending_requests,
                [requester](const PendingRequest& r) { return r.session_key == requester; });
  roster.upload_picker = UploadPickerNone{};
  roster.controller_session_id = std::string(requester);
  return {};
}

}  // namespace virelant::session
