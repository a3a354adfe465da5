#pragma once
// The in-memory ceremony that enrolls a Trusted Validator: a one-time
// bootstrap link for the future validator's browser, that browser's claim
// token, the public key it submits, and the status both the browser and
// the desktop poll. At most one ceremony exists; nothing is persisted.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/direct_access/validator_store.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/sha256.hpp"

namespace virelant::direct_access {

using EnrollmentClock = std::chrono::steady_clock;

struct EnrollmentCandidate {
  std::string fingerprint;
  std::optional<std::string> display_label;
  Ed25519PublicKey public_key{};
};

struct Ceremony {
  std::string enrollment_id;
  std::optional<EnrollmentCandidate> candidate;
  std::optional<std::string> validator_id;
  EnrollmentClock::time_point deadline;
  std::optional<base::Sha256Digest> bootstrap_digest;
  std::optional<base::Sha256Digest> browser_digest;
  bool completed = false;

  ~Ceremony();
  Ceremony() = default;
  Ceremony(Ceremony&&) = default;
  Ceremony& operator=(Ceremony&&) = default;
};

struct StartedEnrollment {
  base::ZeroizingString enrollment_url;
  std::string enrollment_id;
  std::uint64_t expires_in = 300;
};

struct EnrollmentStatus {
  std::string enrollment_id;
  std::string state;  // "waiting_for_browser", "candidate_ready", "completed"
  std::uint64_t expires_in = 0;
  std::optional<std::string> candidate_fingerprint;
  std::optional<std::string> display_label;
  std::optional<std::string> validator_id;
  nlohmann::ordered_json to_json() const;
};

struct BrowserClaim {
  base::ZeroizingString token;
  std::uint64_t remaining_secs = 0;
};

enum class SubmitCandidateError { CandidateConflict, NotAuthorized, InvalidCandidate };

// The label as stored: trimmed of Unicode white space, none when empty;
// refused when over 80 bytes or holding a control character.
std::optional<std::optional<std::string>> normalize_candidate_label(std::optional<std::string_view> label);

EnrollmentStatus snapshot(const Ceremony& ceremony, EnrollmentClock::time_point now);

class ValidatorEnrollmentState {
 public:
  static constexpr std::chrono::seconds kRunningLifetime{300};
  static constexpr std::chrono::seconds kCompletedLifetime{60};
  using Clock = std::function<EnrollmentClock::time_point()>;

  explicit ValidatorEnrollmentState(Clock clock = {});

  // None while an unexpired, uncompleted ceremony exists.
  std::optional<StartedEnrollment> start(std::string_view origin);
  std::optional<BrowserClaim> consume_bootstrap(std::string_view secret);
  std::optional<EnrollmentStatus> browser_status(std::string_view token);
  bool browser_authorized(std::string_view token) { return browser_status(token).has_value(); }
  std::optional<EnrollmentStatus> desktop_status(std::string_view enrollment_id);
  std::expected<EnrollmentStatus, SubmitCandidateError> submit_candidate(
      std::string_view token, const Ed25519PublicKey& key, std::optional<std::string_view> label);
  bool cancel(std::string_view enrollment_id);
  bool cancel_unclaimed();

  // Runs `fn(slot, now)` under the ceremony lock, after an expired ceremony
  // was dropped. Completion uses it.
  template <class Fn>
  decltype(auto) with_ceremony(Fn&& fn) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    drop_expired_locked(now);
    return fn(ceremony_, now);
  }
  // Marks the ceremony completed for `validator_id`, readable for 60 seconds.
  static void complete(Ceremony& ceremony, std::string validator_id, EnrollmentClock::time_point now);

 private:
  void drop_expired_locked(EnrollmentClock::time_point now);
  // The ceremony the browser token claimed, or null.
  Ceremony* claimed_locked(const base::Sha256Digest& digest);

  Clock clock_;
  std::mutex mutex_;
  std::optional<Ceremony> ceremony_;
};

}  // namespace virelant::direct_access
