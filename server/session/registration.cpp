/*
 * Admits connections to the roster and keeps a controller's claim alive while a native upload
 * picker interrupts its connection. Each registration hands out a new screen lease revision, and a
 * recovering connection must present the one stored for its session. The connection id it returns
 * ties later calls to that connection: the snapshot and picker functions compare it and do nothing
 * for one that has been replaced. Where both locks are needed, the roster's is taken before the
 * session store's.
 */
#include "server/session/registration.hpp"

#include <mutex>

#include "server/core/app_state.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/base/time.hpp"
#include "shared/base/uuid.hpp"
#include "shared/log/log.hpp"

namespace virelant::session {
namespace {

using logging::Level;

void lifecycle_log(Level level, std::string_view message, std::initializer_list<logging::Field> fields = {}) {
  logging::log(level, kLifecycleTarget, message, fields);
}

}  // namespace

// A session is already dead at the exact moment either limit is reached. The saturating sum keeps
// a huge absolute lifetime from wrapping into the past.
bool session_alive(const AppState& state, const SessionInfo& info, LiveClock::time_point now) {
  return now < info.expires_at && now < saturating_add(info.created_at, state.absolute_session_lifetime_secs);
}

// Both locks are held to the end, so the lease check, the new revision and the roster entry change
// as one step. Without has_session the lease rules are skipped and the new revision is returned
// but not stored.
std::expected<Registration, std::uint16_t> register_connection(
    AppState& state, std::string_view session_key, bool has_session,
    std::optional<std::string_view> user_agent, const std::optional<ScreenConnectionRequest>& request,
    LiveClock::time_point now) {
  auto guard = lock_roster(state);
  auto& roster = *guard;
  // Checked before the lease is touched, so a quarantined roster does not use up the session's
  // revision.
  if (roster.quarantined) return std::unexpected(kCloseLeaseRejected);
  std::lock_guard sessions_lock(state.sessions.mutex);
  Registration result;
  result.screen_lease_revision = base::uuid_v7();
  const bool recovery = request && request->kind == ScreenConnectionRequest::Kind::Recovery;
  bool recover_control = false;
  if (has_session) {
    const auto it = state.sessions.sessions.find(session_key);
    if (it == state.sessions.sessions.end()) return std::unexpected(kCloseSessionGone);
    SessionInfo& info = it->second;
    if (!session_alive(state, info, now)) return std::unexpected(kCloseSessionGone);
    const auto& stored = info.screen_lease_revision;
    // No request passes only if no revision was ever stored, a Fresh one passes regardless, and a
    // Recovery must match. With "r1" stored, a missing request and a Recovery with "r0" are
    // refused, while Fresh and a Recovery with "r1" pass.
    const bool allowed = !request    ? !stored.has_value()
                         : !recovery ? true
                                     : stored.has_value() && *stored == request->revision;
    if (!allowed) return std::unexpected(kCloseLeaseRejected);
    if (const auto* awaiting = std::get_if<UploadPickerAwaitingRecovery>(&roster.upload_picker)) {
      // A record for this lease is used up whatever the outcome. Control returns only to a
      // Recovery before the deadline, and only if nobody has taken it meanwhile.
      if (stored && *stored == awaiting->screen_lease_revision) {
        recover_control = now < awaiting->deadline && recovery && !roster.controller_session_id;
        roster.upload_picker = UploadPickerNone{};
      }
    }
    // Replacing the stored revision means the one just presented cannot be used again.
    info.screen_lease_revision = result.screen_lease_revision;
  }
  std::optional<LiveClock::time_point> carried;
  // Must run before add_session, which gives the entry a new connection id; afterwards the
  // reservation could no longer be matched to its owner.
  if (const auto* reserved = std::get_if<UploadPickerReserved>(&roster.upload_picker)) {
    const auto* entry = roster.find(session_key);
    if (entry && entry->connection_id == reserved->connection_id) {
      // Only a recovery in time keeps the reservation, and it keeps the old deadline, so
      // reconnecting does not extend it.
      if (has_session && recovery && now < reserved->deadline) carried = reserved->deadline;
      roster.upload_picker = UploadPickerNone{};
    }
  }
  const auto connection_id = roster.add_session(session_key, user_agent, now);
  if (!connection_id) return std::unexpected(kCloseLeaseRejected);
  result.connection_id = *connection_id;
  if (carried) roster.upload_picker = UploadPickerReserved{*connection_id, *carried};
  // The entry exists only after add_session. Its role and the roster's controller id are set
  // together, as the roster's invariants require them to agree.
  if (recover_control) {
    if (auto* entry = roster.find(session_key)) {
      entry->control_role = ControlRole::Controller;
      roster.controller_session_id = std::string(session_key);
      lifecycle_log(Level::Info, "Controller recovered after a native upload picker interruption");
    }
  }
  return result;
}

std::optional<Bootstrap> bootstrap_presence(AppState& state, std::string_view session_key,
                                            std::uint64_t connection_id) {
  auto guard = lock_roster(state);
  if (guard->quarantined) return std::nullopt;
  const auto* entry = guard->find(session_key);
  // A connection replaced since it registered gets no snapshot, because the entry now carries a
  // newer id.
  if (!entry || entry->connection_id != connection_id || entry->removed) return std::nullopt;
  Bootstrap out;
  out.presence = guard->serialize(session_key).to_json();
  out.public_id = entry->public_id;
  out.authority = entry->authority;
  return out;
}

void prepare_upload_picker(AppState& state, std::string_view session_key, std::uint64_t connection_id,
                           LiveClock::time_point now) {
  // With no controller requirement or a zero grace, nothing is reserved.
  if (!state.upload_requires_controller || state.controller_release_grace.count() == 0) return;
  auto guard = lock_roster(state);
  auto& roster = *guard;
  if (roster.quarantined || !roster.is_controller(session_key)) return;
  const auto* entry = roster.find(session_key);
  if (!entry || entry->connection_id != connection_id || entry->authority->is_revoked() || entry->removed)
    return;
  if (!validate_session(session_key, state.sessions, state.idle_session_lifetime_secs,
                        state.absolute_session_lifetime_secs, now))
    return;
  roster.upload_picker =
      UploadPickerReserved{connection_id, base::saturating_add(now, kUploadPickerReservation)};
}

void cancel_upload_picker(AppState& state, std::uint64_t connection_id) {
  auto guard = lock_roster(state);
  // Only the owner's id clears the reservation, so a late cancel from an older connection leaves a
  // newer one standing.
  if (const auto* reserved = std::get_if<UploadPickerReserved>(&guard->upload_picker);
      reserved && reserved->connection_id == connection_id)
    guard->upload_picker = UploadPickerNone{};
}

}  // namespace virelant::session
