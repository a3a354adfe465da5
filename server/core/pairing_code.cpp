/*
 * Manages the pairing code as one state that is replaced whole: installing, regenerating and
 * clearing all go through fresh(), so the count, lockout and used mark return to their defaults
 * with the code. The state's own methods take no lock and rely on the caller's, while the free
 * functions that change a GuardedPairingState lock it themselves and must not be called with its
 * mutex held.
 */
#include "server/core/pairing_code.hpp"

#include "server/core/app_state.hpp"
#include "server/core/direct_access_gate.hpp"
#include "shared/base/secret.hpp"

namespace virelant {

PairingCodeState PairingCodeState::fresh(std::string code, Clock::time_point now) {
  PairingCodeState state;
  state.code = std::move(code);
  state.created_at = now;
  return state;
}

// With the default limit of 5, the fourth failure returns false and the fifth sets the lockout to
// now + 60 s. The count stops at its maximum, since wrapping to 0 would hand out new attempts.
bool PairingCodeState::record_failed_attempt(Clock::time_point now) {
  if (failed_attempts < UINT32_MAX) ++failed_attempts;
  if (failed_attempts >= max_attempts) {
    lockout_until = now + std::chrono::seconds(lockout_secs);
    return true;
  }
  return false;
}

bool PairingCodeState::clear_expired_lockout(Clock::time_point now) {
  if (!lockout_until || now < *lockout_until) return false;
  lockout_until.reset();
  failed_attempts = 0;
  return true;
}

// Whole seconds, strictly greater: with a maximum of 60, an age of 60.9 s counts as 60 and is
// still valid, 61 s is not. The sign check keeps a `now` before created_at from turning into a
// huge unsigned age.
bool PairingCodeState::expired(Clock::time_point now) const {
  if (max_age_secs == 0) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - created_at);
  return age.count() > 0 && static_cast<std::uint64_t>(age.count()) > max_age_secs;
}

// Shifts 0..899999 up by 100000, so the text has six digits without padding.
std::string generate_pairing_code() { return std::to_string(100'000 + base::random_uniform(900'000)); }

std::string mask_pairing_code(std::string_view code) {
  if (code.size() < 3) return "**";
  return std::string(code.size(), '*');
}

void install_pairing_code(GuardedPairingState& pairing, std::string code) {
  std::lock_guard lock(pairing.mutex);
  pairing.state = PairingCodeState::fresh(std::move(code));
}

std::optional<std::string> ensure_pairing_code_present(bool mode_requires_pairing, bool direct_access_active,
                                                       GuardedPairingState& pairing,
                                                       const PairingCodeSource& draw) {
  if (!mode_requires_pairing && !direct_access_active) return std::nullopt;
  std::lock_guard lock(pairing.mutex);
  // Only an empty code is replaced; a used or locked one stays as it is.
  if (!pairing.state.code.empty()) return std::nullopt;
  std::string code = draw();
  pairing.state = PairingCodeState::fresh(code);
  return code;
}

std::optional<std::string> regenerate_pairing_code(bool mode_requires_pairing, bool direct_access_active,
                                                   GuardedPairingState& pairing,
                                                   const PairingCodeSource& draw) {
  if (!mode_requires_pairing && !direct_access_active) return std::nullopt;
  std::lock_guard lock(pairing.mutex);
  // `draw` runs under the lock and must eventually give a value other than the current code, or
  // the loop does not end.
  std::string code = draw();
  while (code == pairing.state.code) code = draw();
  pairing.state = PairingCodeState::fresh(code);
  return code;
}

bool direct_access_configuration_active(const AppState& state) {
  return state.direct_access && state.direct_access->configuration_active();
}

std::optional<std::string> regenerate_pairing_code_if_required(AppState& state) {
  // The direct-access condition is read (under its own lock) before the
  // pairing lock is taken; the two are never held together here.
  const bool direct_access_active = direct_access_configuration_active(state);
  return regenerate_pairing_code(state.mode_requires_pairing, direct_access_active, state.pairing);
}

void clear_pairing_code_if_unneeded(AppState& state) {
  if (state.mode_requires_pairing || direct_access_configuration_active(state)) return;
  install_pairing_code(state.pairing, "");
}

}  // namespace virelant
