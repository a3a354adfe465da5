/*
 * Issues signed-challenge messages for an enrolled validator and checks the answers. Each issue
 * call builds the exact bytes to sign, files them with a 30-second deadline and returns them; the
 * matching confirm call takes the entry out of its list and verifies the signature over the stored
 * bytes. A confirmed presence also creates a random token, of which the state keeps just the
 * digest, and that token is what the liveness checks test. Decision and lifecycle challenges bind
 * further fields, which must be presented again unchanged at confirmation.
 */
#include "server/direct_access/validator_challenges.hpp"

#include <sodium.h>

#include "server/direct_access/store_file.hpp"
#include "shared/base/base64.hpp"

namespace virelant::direct_access {
namespace {

// Appends the low `bytes` bytes, lowest first: 36 in four bytes becomes 24 00 00 00 in hex.
// `bytes` must not exceed 8, or the shift would pass the width of the value.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

ChallengeNonce random_nonce() {
  ChallengeNonce nonce{};
  base::random_bytes(nonce);
  return nonce;
}

// Files a freshly built challenge for `validator_id`, live for 30 seconds.
template <class Entry>
IssuedChallenge file_challenge(ChallengeList<Entry>& list, Entry entry, std::string validator_id,
                               ValidatorClockPoint now) {
  entry.validator_id = std::move(validator_id);
  // The deadline runs on the monotonic clock, apart from the wall-clock expiry written inside the
  // message.
  entry.deadline = now + kChallengeLifetime;
  // Copied out before the entry is moved into the list; after the push it is no longer readable
  // here.
  IssuedChallenge out{entry.message, entry.nonce};
  list.push(std::move(entry), now);
  return out;
}

// The sizes are compared first because sodium_memcmp reads the same count from both sides. It runs
// in constant time, so timing does not tell how many leading bytes of a digest or nonce matched.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Deadlines use the steady clock, so setting the system time neither extends nor cuts short a
// challenge. Unix time serves the expiry field, which has to mean something outside this process.
ValidatorClock ValidatorClock::system() {
  return {[] { return std::chrono::steady_clock::now(); }, [] { return unix_now_secs(); }};
}

ChallengeMessage::ChallengeMessage(std::string_view label) {
  out_.insert(out_.end(), label.begin(), label.end());
  out_.push_back(0);
}

// The length prefix keeps neighbouring texts apart: without it "ab" then "c" would give the same
// signed bytes as "a" then "bc".
ChallengeMessage& ChallengeMessage::text(std::string_view value) {
  put_le(out_, value.size(), 4);
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

// Written without a length, so use it for fields of fixed size, such as digests, nonces and the
// 16-byte generation; a variable one would make the layout ambiguous.
ChallengeMessage& ChallengeMessage::bytes(std::span<const std::uint8_t> value) {
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

ChallengeMessage& ChallengeMessage::byte(std::uint8_t value) {
  out_.push_back(value);
  return *this;
}

// Takes the time of issue, not the expiry, and adds the lifetime itself: 1800000000 is written as
// 1800000030.
ChallengeMessage& ChallengeMessage::expiry(std::uint64_t unix_secs) {
  put_le(out_, unix_secs + kChallengeLifetimeSecs, 8);
  return *this;
}

bool verify_ed25519(std::span<const std::uint8_t> message, const Ed25519Signature& signature,
                    const Ed25519PublicKey& key) {
  base::ensure_sodium();
  // libsodium's verifier refuses non-canonical S, small-order A and R.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

std::string_view presence_error_text(PresenceError error) {
  switch (error) {
    case PresenceError::NoValidator:
      return "no validator enrolled";
    case PresenceError::ChallengeNotFound:
      return "challenge not found or expired";
    case PresenceError::SignatureFailed:
      return "signature verification failed";
  }
  // Reached by a value outside the enumerators; it gets the signature refusal. The switch has no
  // default, so compilers can warn when a new enumerator is left out.
  return "signature verification failed";
}

// Status and text for an HTTP answer. The wording differs from presence_error_text, and the tests
// compare both literally, so change them separately.
ValidatorRouteRefusal presence_route_refusal(PresenceError error) {
  switch (error) {
    case PresenceError::NoValidator:
      return {404, "No validator enrolled"};
    case PresenceError::ChallengeNotFound:
      return {400, "Challenge invalid or expired"};
    case PresenceError::SignatureFailed:
      return {401, "Signature verification failed"};
  }
  return {401, "Signature verification failed"};
}

TrustedValidatorState::TrustedValidatorState(std::shared_ptr<ValidatorStore> store, ValidatorClock clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

std::expected<void, PresenceError> TrustedValidatorState::verify_with_store(
    std::span<const std::uint8_t> message, const Ed25519Signature& signature) const {
  // Uses the key enrolled at this moment, not the one at issue, so an answer signed with a key
  // replaced in between fails. A missing key reports the same error as a bad signature.
  const auto key = store_->public_key();
  if (!key || !verify_ed25519(message, signature, *key))
    return std::unexpected(PresenceError::SignatureFailed);
  return {};
}

std::optional<std::vector<std::uint8_t>> TrustedValidatorState::issue_challenge(std::string_view target_id) {
  auto validator_id = store_->validator_id();
  if (!validator_id) return std::nullopt;
  const auto now = clock_.monotonic();
  PendingChallenge entry;
  entry.nonce = random_nonce();
  entry.message = ChallengeMessage(kPresenceLabel)
                      .text(target_id)
                      .text(*validator_id)
                      .bytes(entry.nonce)
                      .expiry(clock_.unix_secs())
                      .take();
  // Returns the message alone; the caller finds the nonce in it, in the 32 bytes before the final
  // 8 of the expiry.
  return file_challenge(presence_, std::move(entry), std::move(*validator_id), now).message;
}

std::expected<ValidatorCapability, PresenceError> TrustedValidatorState::confirm_presence(
    const ChallengeNonce& nonce, const Ed25519Signature& signature) {
  const auto validator_id = store_->validator_id();
  if (!validator_id) return std::unexpected(PresenceError::NoValidator);
  const auto now = clock_.monotonic();
  // The entry leaves the list before its signature is checked, so a wrong signature uses the
  // challenge up. An unknown nonce removes no live entry.
  auto entry = presence_.take(now, [&](const PendingChallenge& c) {
    return c.validator_id == *validator_id && same_bytes(c.nonce, nonce);
  });
  if (!entry) return std::unexpected(PresenceError::ChallengeNotFound);
  if (auto ok = verify_with_store(entry->message, signature); !ok) return std::unexpected(ok.error());

  auto raw = base::random_secret();
  base::ZeroizingString token(base::secret_text(raw));
  // The raw secret is wiped as soon as its text form exists; that text is held in a zeroizing
  // string and handed to the caller.
  raw.wipe();
  {
    std::lock_guard lock(authority_mutex_);
    // Overwrites the former authority, so one token is valid at a time and confirming again ends
    // the earlier one. Its lifetime counts from `now`, read at the start of the confirmation.
    authority_ = PresenceCapability{*validator_id, now + kChallengeLifetime, base::sha256(token.view())};
  }
  return ValidatorCapability(std::move(token));
}

std::optional<IssuedChallenge> TrustedValidatorState::issue_decision_challenge(
    std::string_view token, std::string_view target_id, const std::array<std::uint8_t, 16>& generation,
    std::string_view pending_id, bool approve) {
  auto validator_id = store_->validator_id();
  if (!validator_id) return std::nullopt;
  const auto now = clock_.monotonic();
  PendingDecisionChallenge entry;
  entry.nonce = random_nonce();
  // The challenge is tied to the token by digest, so the list does not hold the token. Whether the
  // token is still live is the question require_live_validator answers.
  entry.token_digest = base::sha256(token);
  entry.generation = generation;
  entry.pending_id = std::string(pending_id);
  entry.approve = approve;
  // Field order and sizes are a contract with the signing client. The decision is written as 1 for
  // approve and 2 for deny, so the signature covers the choice itself.
  entry.message = ChallengeMessage(kDecisionLabel)
                      .text(target_id)
                      .text(*validator_id)
                      .bytes(entry.token_digest)
                      .bytes(generation)
                      .text(pending_id)
                      .byte(approve ? 1 : 2)
                      .bytes(entry.nonce)
                      .expiry(clock_.unix_secs())
                      .take();
  return file_challenge(decisions_, std::move(entry), std::move(*validator_id), now);
}

std::expected<void, PresenceError> TrustedValidatorState::confirm_decision(
    std::string_view token, const std::array<std::uint8_t, 16>& generation, std::string_view pending_id,
    bool approve, const ChallengeNonce& nonce, const Ed25519Signature& signature) {
  const auto validator_id = store_->validator_id();
  if (!validator_id) return std::unexpected(PresenceError::NoValidator);
  const auto digest = base::sha256(token);
  // All bound fields must match for the entry to be taken. A request with, say, the opposite
  // decision reports ChallengeNotFound and leaves the challenge usable for the right request.
  auto entry = decisions_.take(clock_.monotonic(), [&](const PendingDecisionChallenge& c) {
    return c.validator_id == *validator_id && same_bytes(c.token_digest, digest) &&
           c.generation == generation && c.pending_id == pending_id && c.approve == approve &&
           same_bytes(c.nonce, nonce);
  });
  if (!entry) return std::unexpected(PresenceError::ChallengeNotFound);
  return verify_with_store(entry->message, signature);
}

std::optional<IssuedChallenge> TrustedValidatorState::issue_lifecycle_challenge(
    std::string_view session_token, std::string_view target_id, bool replace,
    const Ed25519PublicKey& candidate) {
  auto validator_id = store_->validator_id();
  const auto key = store_->public_key();
  // Both are needed: the id goes into the message and the current key is hashed into it.
  if (!validator_id || !key) return std::nullopt;
  const auto now = clock_.monotonic();
  PendingLifecycleChallenge entry;
  entry.nonce = random_nonce();
  entry.session_digest = base::sha256(session_token);
  entry.action = replace ? LifecycleAction::Replace : LifecycleAction::Delete;
  entry.candidate = candidate;
  // Puts the currently enrolled key under the signature, so the message names both the key being
  // acted on and the candidate.
  const auto key_digest = base::sha256(std::span<const std::uint8_t>(*key));
  entry.message = ChallengeMessage(kLifecycleLabel)
                      .text(target_id)
                      .text(*validator_id)
                      .bytes(entry.session_digest)
                      .bytes(key_digest)
                      .byte(replace ? 1 : 2)
                      .bytes(candidate)
                      .bytes(entry.nonce)
                      .expiry(clock_.unix_secs())
                      .take();
  return file_challenge(lifecycle_, std::move(entry), std::move(*validator_id), now);
}

std::expected<void, PresenceError> TrustedValidatorState::confirm_lifecycle(
    std::string_view session_token, bool replace, const Ed25519PublicKey& candidate,
    const ChallengeNonce& nonce, const Ed25519Signature& signature) {
  const auto validator_id = store_->validator_id();
  if (!validator_id) return std::unexpected(PresenceError::NoValidator);
  const auto digest = base::sha256(session_token);
  const auto action = replace ? LifecycleAction::Replace : LifecycleAction::Delete;
  // The candidate is compared for Delete as well as Replace, so the caller must pass the same
  // value it gave at issue.
  auto entry = lifecycle_.take(clock_.monotonic(), [&](const PendingLifecycleChallenge& c) {
    return c.validator_id == *validator_id && same_bytes(c.session_digest, digest) && c.action == action &&
           c.candidate == candidate && same_bytes(c.nonce, nonce);
  });
  if (!entry) return std::unexpected(PresenceError::ChallengeNotFound);
  return verify_with_store(entry->message, signature);
}

bool TrustedValidatorState::require_live_validator(std::string_view token) const {
  const auto validator_id = store_->validator_id();
  if (!validator_id) return false;
  const auto digest = base::sha256(token);
  const auto now = clock_.monotonic();
  std::lock_guard lock(authority_mutex_);
  // Comparing ids ends a token as soon as another validator is enrolled, even before its deadline.
  // The bound is strict: a token confirmed at second 0 passes at 29 and fails at 30.
  return authority_ && authority_->validator_id == *validator_id &&
         same_bytes(authority_->token_digest, digest) && now < authority_->deadline;
}

// Asks the same as require_live_validator but without a token, so it tells whether a presence is
// live and not who is asking.
bool TrustedValidatorState::validator_online() const {
  const auto validator_id = store_->validator_id();
  if (!validator_id) return false;
  const auto now = clock_.monotonic();
  std::lock_guard lock(authority_mutex_);
  return authority_ && authority_->validator_id == *validator_id && now < authority_->deadline;
}

// The authority goes first, and its lock is released before the lists take theirs, so no two of
// these locks are held together. The enrolled validator in the store is untouched.
void TrustedValidatorState::clear_runtime_authority() {
  {
    std::lock_guard lock(authority_mutex_);
    authority_.reset();
  }
  presence_.clear();
  decisions_.clear();
  lifecycle_.clear();
}

}  // namespace virelant::direct_access
