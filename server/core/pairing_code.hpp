#pragma once
// The six-digit, single-use pairing code and its bookkeeping: wrong guesses,
// the lockout, regeneration and the masked form used in logs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace virelant {

struct AppState;

struct PairingCodeState {
  using Clock = std::chrono::steady_clock;

  std::string code;  // six ASCII digits, or empty while no pairing is required
  Clock::time_point created_at{};
  std::optional<Clock::time_point> lockout_until;
  std::uint64_t max_age_secs = 0;  // 0: the code never expires
  std::uint64_t lockout_secs = 60;
  std::uint32_t failed_attempts = 0;
  std::uint32_t max_attempts = 5;
  bool used = false;

  // A new state for `code` (possibly empty) installed at `now`.
  static PairingCodeState fresh(std::string code, Clock::time_point now = Clock::now());

  // Counts one wrong code; at max_attempts sets the lockout. True when the
  // caller is now locked out. The caller holds the pairing mutex.
  bool record_failed_attempt(Clock::time_point now = Clock::now());

  bool locked_out(Clock::time_point now) const { return lockout_until && now < *lockout_until; }

  // Drops a lockout that has run out and restarts the count. True when it did.
  bool clear_expired_lockout(Clock::time_point now);

  // Non-zero maximum age and the code older than it (whole seconds).
  bool expired(Clock::time_point now) const;

  std::uint32_t remaining_attempts() const {
    return failed_attempts >= max_attempts ? 0 : max_attempts - failed_attempts;
  }
};

// The pairing state as AppState keeps it: always used under its own mutex.
struct GuardedPairingState {
  std::mutex mutex;
  PairingCodeState state = PairingCodeState::fresh("");
};

// Uniform over 100000..999999 from the secure generator.
std::string generate_pairing_code();

// Where new codes come from; tests substitute a scripted sequence.
using PairingCodeSource = std::function<std::string()>;

// "*" per byte for codes of three bytes or more, "**" otherwise.
std::string mask_pairing_code(std::string_view code);

// Installs a fresh state with `code` (start-up, and clearing).
void install_pairing_code(GuardedPairingState& pairing, std::string code);

// When either flag is set and the code is empty, installs a new code and
// returns it; otherwise leaves the state untouched.
std::optional<std::string> ensure_pairing_code_present(bool mode_requires_pairing, bool direct_access_active,
                                                       GuardedPairingState& pairing,
                                                       const PairingCodeSource& draw = generate_pairing_code);

// When either flag is set, installs a new code different from the current
// one and returns it.
std::optional<std::string> regenerate_pairing_code(bool mode_requires_pairing, bool direct_access_active,
                                                   GuardedPairingState& pairing,
                                                   const PairingCodeSource& draw = generate_pairing_code);

// Whether a verified direct-access configuration is active right now.
bool direct_access_configuration_active(const AppState& state);

// regenerate_pairing_code with the two conditions read from the state.
std::optional<std::string> regenerate_pairing_code_if_required(AppState& state);

// Empties the code (and any lockout) unless pairing is still required.
void clear_pairing_code_if_unneeded(AppState& state);

}  // namespace virelant
