#pragma once
// The Trusted Validator acts only through signed, single-use challenges:
// presence (which grants a 30-second authority token), decisions on pending
// connections and lifecycle changes. This holds their outstanding lists, the
// byte layouts the validator client signs, and the presence authority.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/direct_access/validator_store.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/sha256.hpp"

namespace virelant::direct_access {

using ChallengeNonce = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using ValidatorClockPoint = std::chrono::steady_clock::time_point;

// Purpose labels shared with the validator client; each is followed by a
// zero byte in the message.
inline constexpr std::string_view kPresenceLabel = "virelant-trusted-validator-presence-v1";
inline constexpr std::string_view kDecisionLabel = "virelant-trusted-validator-decision-v1";
inline constexpr std::string_view kLifecycleLabel = "virelant-trusted-validator-lifecycle-v1";
inline constexpr std::string_view kApprovalLabel = "virelant-validator-approval-v1";
static_assert(kPresenceLabel.size() == 38 && kDecisionLabel.size() == 38 && kLifecycleLabel.size() == 39 &&
              kApprovalLabel.size() == 30);

inline constexpr std::chrono::seconds kChallengeLifetime{30};
inline constexpr std::uint64_t kChallengeLifetimeSecs = 30;

// The clocks the challenge stores read; tests move them by hand.
struct ValidatorClock {
  std::function<ValidatorClockPoint()> monotonic;
  std::function<std::uint64_t()> unix_secs;
  static ValidatorClock system();
};

// Builds a challenge message: label and zero byte, then counted texts
// (u32 little-endian length), raw bytes, and the u64 little-endian expiry.
class ChallengeMessage {
 public:
  explicit ChallengeMessage(std::string_view label);
  ChallengeMessage& text(std::string_view value);
  ChallengeMessage& bytes(std::span<const std::uint8_t> value);
  ChallengeMessage& byte(std::uint8_t value);
  ChallengeMessage& expiry(std::uint64_t unix_secs);
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Strict Ed25519: non-canonical scalars and small-order keys or commitment
// points are refused.
bool verify_ed25519(std::span<const std::uint8_t> message, const Ed25519Signature& signature,
                    const Ed25519PublicKey& key);

// A list of outstanding challenges, oldest first, bounded and pruned on use.
template <class Entry>
class ChallengeList {
 public:
  explicit ChallengeList(std::size_t bound) : bound_(bound) {}

  // Drops expired entries and the oldest beyond bound - 1, then appends.
  void push(Entry entry, ValidatorClockPoint now) {
    std::lock_guard lock(mutex_);
    prune_locked(now);
    while (!entries_.empty() && entries_.size() >= bound_) entries_.pop_front();
    entries_.push_back(std::move(entry));
  }
  // Removes and returns the first live entry that `match` accepts.
  template <class Match>
  std::optional<Entry> take(ValidatorClockPoint now, Match&& match) {
    std::lock_guard lock(mutex_);
    prune_locked(now);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (now < it->deadline && match(*it)) {
        Entry out = std::move(*it);
        entries_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }
  template <class Match>
  void remove_if(Match&& match) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, match);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  void prune_locked(ValidatorClockPoint now) {
    std::erase_if(entries_, [&](const Entry& e) { return e.deadline <= now; });
  }
  std::size_t bound_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

struct PendingChallenge {
  std::string validator_id;
  std::vector<std::uint8_t> message;
  ValidatorClockPoint deadline;
  ChallengeNonce nonce{};
};

struct PendingDecisionChallenge {
  std::string validator_id;
  std::string pending_id;
  std::vector<std::uint8_t> message;
  ValidatorClockPoint deadline;
  ChallengeNonce nonce{};
  base::Sha256Digest token_digest{};
  std::array<std::uint8_t, 16> generation{};
  bool approve = false;
};

enum class LifecycleAction { Replace, Delete };

struct PendingLifecycleChallenge {
  std::string validator_id;
  std::vector<std::uint8_t> message;
  ValidatorClockPoint deadline;
  ChallengeNonce nonce{};
  base::Sha256Digest session_digest{};
  Ed25519PublicKey candidate{};
  LifecycleAction action = LifecycleAction::Replace;
};

struct PresenceCapability {
  std::string validator_id;
  ValidatorClockPoint deadline;
  base::Sha256Digest token_digest{};
};

// The presence token, handed out once; wiped when released.
class ValidatorCapability {
 public:
  explicit ValidatorCapability(base::ZeroizingString token) : token_(std::move(token)) {}
  std::string_view token() const { return token_.view(); }
  base::ZeroizingString into_token() && { return std::move(token_); }

 private:
  base::ZeroizingString token_;
};

enum class PresenceError { NoValidator, ChallengeNotFound, SignatureFailed };
// "no validator enrolled", "challenge not found or expired", "signature verification failed".
std::string_view presence_error_text(PresenceError error);

// How the validator routes answer a refusal.
struct ValidatorRouteRefusal {
  int status;
  std::string_view error;
};
ValidatorRouteRefusal presence_route_refusal(PresenceError error);

struct IssuedChallenge {
  std::vector<std::uint8_t> message;
  ChallengeNonce nonce{};
};

class TrustedValidatorState {
 public:
  static constexpr std::size_t kListBound = 64;

  explicit TrustedValidatorState(std::shared_ptr<ValidatorStore> store,
                                 ValidatorClock clock = ValidatorClock::system());

  const std::shared_ptr<ValidatorStore>& store() const { return store_; }

  // The presence message; none when no validator is enrolled.
  std::optional<std::vector<std::uint8_t>> issue_challenge(std::string_view target_id);
  std::expected<ValidatorCapability, PresenceError> confirm_presence(const ChallengeNonce& nonce,
                                                                     const Ed25519Signature& signature);

  std::optional<IssuedChallenge> issue_decision_challenge(std::string_view token, std::string_view target_id,
                                                          const std::array<std::uint8_t, 16>& generation,
                                                          std::string_view pending_id, bool approve);
  std::expected<void, PresenceError> confirm_decision(std::string_view token,
                                                      const std::array<std::uint8_t, 16>& generation,
                                                      std::string_view pending_id, bool approve,
                                                      const ChallengeNonce& nonce,
                                                      const Ed25519Signature& signature);

  std::optional<IssuedChallenge> issue_lifecycle_challenge(std::string_view session_token,
                                                           std::string_view target_id, bool replace,
                                                           const Ed25519PublicKey& candidate);
  std::expected<void, PresenceError> confirm_lifecycle(std::string_view session_token, bool replace,
                                                       const Ed25519PublicKey& candidate,
                                                       const ChallengeNonce& nonce,
                                                       const Ed25519Signature& signature);

  bool require_live_validator(std::string_view token) const;
  // A validator is enrolled and its last confirmed presence, by that
  // validator, has not yet expired.
  bool validator_online() const;
  // Empties the authority and the three lists, one lock at a time.
  void clear_runtime_authority();

  // For tests.
  std::size_t presence_challenges() const { return presence_.size(); }

 private:
  std::expected<void, PresenceError> verify_with_store(std::span<const std::uint8_t> message,
                                                       const Ed25519Signature& signature) const;

  std::shared_ptr<ValidatorStore> store_;
  ValidatorClock clock_;
  ChallengeList<PendingChallenge> presence_{kListBound};
  mutable std::mutex authority_mutex_;
  std::optional<PresenceCapability> authority_;
  ChallengeList<PendingDecisionChallenge> decisions_{kListBound};
  ChallengeList<PendingLifecycleChallenge> lifecycle_{kListBound};
};

}  // namespace virelant::direct_access
