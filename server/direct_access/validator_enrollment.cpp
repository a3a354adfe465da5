/*
 * Runs one enrollment at a time through a single in-memory slot guarded by a mutex. start() fills
 * the slot and hands out a link, consume_bootstrap() trades the link's secret for a browser token,
 * submit_candidate() attaches a key, and complete(), called through with_ceremony(), closes it.
 * Only SHA-256 digests of the secret and the token stay in the slot. No timer runs: each entry
 * point that takes the lock first drops a ceremony whose deadline has come, then works on what is
 * left.
 */
#include "server/direct_access/validator_enrollment.hpp"

#include <sodium.h>

#include <array>

#include "shared/base/base64.hpp"
#include "shared/base/env.hpp"
#include "shared/base/unicode.hpp"

namespace virelant::direct_access {
namespace {

// sodium_memcmp takes the same time wherever the digests differ, so response times do not tell how
// many leading bytes matched.
bool same_ceremony_digest(const base::Sha256Digest& a, const base::Sha256Digest& b) {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Zeroes the bytes but leaves the optional engaged. A caller that goes on using the ceremony must
// reset it too, or an all-zero digest would still count as present.
void wipe_digest(std::optional<base::Sha256Digest>& digest) {
  if (digest) sodium_memzero(digest->data(), digest->size());
}

// Rounds down, so 59.9 seconds left reads as 59. The early return keeps a passed deadline from
// turning into a huge unsigned number.
std::uint64_t secs_until(EnrollmentClock::time_point deadline, EnrollmentClock::time_point now) {
  if (deadline <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count());
}

// A fresh random text of `n` bytes in URL-safe base64; the bytes are wiped.
std::string random_text(std::size_t n) {
  // The buffer holds 32 bytes, so `n` must not exceed 32. Without padding, 32 bytes give 43
  // characters and 16 give 22.
  std::array<std::uint8_t, 32> bytes{};
  base::random_bytes(std::span<std::uint8_t>(bytes.data(), n));
  auto text = base::base64url_encode(std::span<const std::uint8_t>(bytes.data(), n));
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

}  // namespace

Ceremony::~Ceremony() {
  wipe_digest(bootstrap_digest);
  wipe_digest(browser_digest);
}

nlohmann::ordered_json EnrollmentStatus::to_json() const {
  nlohmann::ordered_json out;
  out["enrollment_id"] = enrollment_id;
  out["state"] = state;
  out["expires_in"] = expires_in;
  if (candidate_fingerprint) out["candidate_fingerprint"] = *candidate_fingerprint;
  if (display_label) out["display_label"] = *display_label;
  if (validator_id) out["validator_id"] = *validator_id;
  return out;
}

// The outer optional says whether the label is acceptable, the inner one whether there is a label.
// A blank label is therefore accepted as "no label", not refused.
std::optional<std::optional<std::string>> normalize_candidate_label(std::optional<std::string_view> label) {
  if (!label) return std::optional<std::string>{};
  if (!base::is_valid_utf8(*label)) return std::nullopt;
  const auto trimmed = base::trim_unicode_white_space(*label);
  if (trimmed.empty()) return std::optional<std::string>{};
  // Counts bytes after trimming, not characters: 27 three-byte characters make 81 bytes and are
  // refused.
  if (trimmed.size() > 80) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    // decode_utf8 advances `i`, which is why the loop has no step of its own. C2 85 decodes to 133
    // and falls in the refused range 127 to 159.
    const auto c = base::decode_utf8(trimmed, i);
    if (!c || *c < 32 || (*c >= 127 && *c <= 159)) return std::nullopt;
  }
  return std::optional<std::string>(std::string(trimmed));
}

EnrollmentStatus snapshot(const Ceremony& ceremony, EnrollmentClock::time_point now) {
  EnrollmentStatus out;
  out.enrollment_id = ceremony.enrollment_id;
  // Completion is tested first because complete() clears the candidate; otherwise a finished
  // ceremony would read as waiting. A claimed link without a key also still reads as waiting.
  out.state = ceremony.completed   ? "completed"
              : ceremony.candidate ? "candidate_ready"
                                   : "waiting_for_browser";
  out.expires_in = secs_until(ceremony.deadline, now);
  if (ceremony.candidate) {
    out.candidate_fingerprint = ceremony.candidate->fingerprint;
    out.display_label = ceremony.candidate->display_label;
  }
  if (ceremony.completed) out.validator_id = ceremony.validator_id;
  return out;
}

ValidatorEnrollmentState::ValidatorEnrollmentState(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return EnrollmentClock::now(); })) {}

void ValidatorEnrollmentState::drop_expired_locked(EnrollmentClock::time_point now) {
  if (ceremony_ && ceremony_->deadline <= now) ceremony_.reset();
}

// The pointer leads into ceremony_, so it is valid only while the caller holds the mutex.
Ceremony* ValidatorEnrollmentState::claimed_locked(const base::Sha256Digest& digest) {
  if (!ceremony_ || !ceremony_->browser_digest || !same_ceremony_digest(*ceremony_->browser_digest, digest))
    return nullptr;
  return &*ceremony_;
}

// Keeps browser_digest, so the browser can still read the result with its token. The new deadline
// replaces the old one: completing 20 seconds after the start ends the ceremony at 80 seconds, not
// 300.
void ValidatorEnrollmentState::complete(Ceremony& ceremony, std::string validator_id,
                                        EnrollmentClock::time_point now) {
  ceremony.completed = true;
  ceremony.validator_id = std::move(validator_id);
  ceremony.candidate.reset();
  wipe_digest(ceremony.bootstrap_digest);
  ceremony.bootstrap_digest.reset();
  ceremony.deadline = now + kCompletedLifetime;
}

std::optional<StartedEnrollment> ValidatorEnrollmentState::start(std::string_view origin) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  drop_expired_locked(now);
  if (ceremony_ && !ceremony_->completed) return std::nullopt;

  base::ZeroizingString secret(random_text(32));
  Ceremony fresh;
  fresh.bootstrap_digest = base::sha256(secret.view());
  fresh.enrollment_id = random_text(16);
  fresh.deadline = now + kRunningLifetime;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string link;
  link.reserve(origin.size() + 18 + secret.size());
  link.append(origin).append("/validator/enroll/").append(secret.view());

  // Built before the move below, which would leave fresh.enrollment_id without a usable value. The
  // 300 must agree with kRunningLifetime.
  StartedEnrollment out{base::ZeroizingString(std::move(link)), fresh.enrollment_id, 300};
  ceremony_ = std::move(fresh);
  return out;
}

std::optional<BrowserClaim> ValidatorEnrollmentState::consume_bootstrap(std::string_view secret) {
  const auto digest = base::sha256(secret);
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  drop_expired_locked(now);
  if (!ceremony_ || !ceremony_->bootstrap_digest ||
      !same_ceremony_digest(*ceremony_->bootstrap_digest, digest))
    return std::nullopt;
  // Removing the digest is what makes the link single-use; a wrong secret returns earlier and
  // leaves the link usable.
  wipe_digest(ceremony_->bootstrap_digest);
  ceremony_->bootstrap_digest.reset();
  base::ZeroizingString token(random_text(32));
  ceremony_->browser_digest = base::sha256(token.view());
  // Claiming does not extend the deadline: a link opened after 100 seconds leaves 200.
  return BrowserClaim{std::move(token), secs_until(ceremony_->deadline, now)};
}

std::optional<EnrollmentStatus> ValidatorEnrollmentState::browser_status(std::string_view token) {
  const auto digest = base::sha256(token);
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  drop_expired_locked(now);
  const auto* ceremony = claimed_locked(digest);
  if (!ceremony) return std::nullopt;
  return snapshot(*ceremony, now);
}

std::optional<EnrollmentStatus> ValidatorEnrollmentState::desktop_status(std::string_view enrollment_id) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  drop_expired_locked(now);
  if (!ceremony_ || ceremony_->enrollment_id != enrollment_id) return std::nullopt;
  return snapshot(*ceremony_, now);
}

std::expected<EnrollmentStatus, SubmitCandidateError> ValidatorEnrollmentState::submit_candidate(
    std::string_view token, const Ed25519PublicKey& key, std::optional<std::string_view> label) {
  // libsodium's point check is stricter than decompression plus a small-order
  // test: it also refuses non-canonical encodings and mixed-order points.
  if (!is_valid_verifying_key(key)) return std::unexpected(SubmitCandidateError::InvalidCandidate);
  auto normalized = normalize_candidate_label(label);
  if (!normalized) return std::unexpected(SubmitCandidateError::InvalidCandidate);
  const auto digest = base::sha256(token);

  std::lock_guard lock(mutex_);
  const auto now = clock_();
  drop_expired_locked(now);
  auto* ceremony = claimed_locked(digest);
  if (!ceremony || ceremony->completed) return std::unexpected(SubmitCandidateError::NotAuthorized);
  // The first key wins. Sending the same key again succeeds and changes nothing, so a retry is
  // harmless, but its label is ignored.
  if (!ceremony->candidate) {
    ceremony->candidate = EnrollmentCandidate{key_fingerprint(key), std::move(*normalized), key};
  } else if (ceremony->candidate->public_key != key) {
    return std::unexpected(SubmitCandidateError::CandidateConflict);
  }
  return snapshot(*ceremony, now);
}

bool ValidatorEnrollmentState::cancel(std::string_view enrollment_id) {
  std::lock_guard lock(mutex_);
  drop_expired_locked(clock_());
  if (!ceremony_ || ceremony_->enrollment_id != enrollment_id || ceremony_->completed) return false;
  ceremony_.reset();
  return true;
}

// Succeeds when no ceremony remains, including when there was none. A submitted candidate blocks
// it, while cancel() with the right id still works.
bool ValidatorEnrollmentState::cancel_unclaimed() {
  std::lock_guard lock(mutex_);
  drop_expired_locked(clock_());
  if (!ceremony_) return true;
  if (ceremony_->completed || ceremony_->candidate) return false;
  ceremony_.reset();
  return true;
}

}  // namespace virelant::direct_access
