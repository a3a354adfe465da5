#pragma once
// Direct Access pairing: the right six-digit code through the entrance makes
// an approval-gated claim (a pending connection) that the Trusted Validator
// allows or denies, and that an allowed browser redeems for a session within
// 60 seconds of the decision. The claim list lives inside the Direct Access
// configuration and is used only under its lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "server/http/response.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/sha256.hpp"
#include "shared/base/uuid.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::direct_access {

class EntranceAuthorizationStore;

using PendingClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kPendingLifetime{120};
inline constexpr std::chrono::seconds kRedeemWindow{60};
inline constexpr std::size_t kMaxPendingConnections = 32;

enum class PendingState : std::uint8_t { Allowed = 0, Denied = 1, Pending = 2 };

struct PendingConnection {
  std::string pending_id;
  std::optional<base::ZeroizingString> session_token;  // from the first redemption
  PendingClock::time_point created;
  PendingClock::time_point expires;
  std::optional<PendingClock::time_point> decided;
  base::Sha256Digest token_digest{};      // SHA-256 of the claim token's text
  base::Sha256Digest entrance_binding{};  // SHA-256 of the entrance cookie token
  base::Uuid generation;
  boost::asio::ip::address source_peer;
  PendingState status = PendingState::Pending;
};

// The failed-code limiter of Direct Access pairing: 3 failures per source,
// 300 from all sources within 300 seconds, at most 4096 sources tracked.
class PairingAttempts {
 public:
  static constexpr std::uint32_t kPerSource = 3;
  static constexpr std::size_t kGlobal = 300;
  static constexpr std::size_t kMaxSources = 4096;
  static constexpr std::chrono::seconds kWindow{300};

  // The caller holds `mutex`.
  std::uint32_t remaining(const boost::asio::ip::address& source, PendingClock::time_point now);
  void record_failure(const boost::asio::ip::address& source, PendingClock::time_point now);

  std::mutex mutex;

 private:
  struct SourceEntry {
    PendingClock::time_point reset;
    std::uint32_t count = 0;
  };
  std::deque<PendingClock::time_point> recent_failures_;
  std::unordered_map<boost::asio::ip::address, SourceEntry> per_source_;
};

struct PendingClaim {
  std::string pending_id;
  std::string pending_token;
  std::uint64_t expires_in = 120;
  nlohmann::ordered_json to_json() const;
};

struct PendingStatus {
  std::string status;  // "pending", "approved", "denied", "expired"
  std::uint64_t expires_in = 0;
  nlohmann::ordered_json to_json() const;
};

struct ValidatorPendingSummary {
  std::string pending_id;
  std::string source_peer;
  std::uint64_t expires_in = 0;
  nlohmann::ordered_json to_json() const;
};

struct RedeemOutcome {
  enum class Kind { Created, Replayed, Rejected };
  Kind kind = Kind::Rejected;
  std::string session_token;  // Created and Replayed
};

// The claim list. Every operation runs under the configuration's lock.
struct PendingConnections {
  std::vector<PendingConnection> claims;

  // Drops dead claims (past their expiry and not inside a redeem window),
  // zeroing their session tokens.
  void prune(PendingClock::time_point now);
  // Removes by moving the last claim into its place; the session token is zeroed.
  void remove_at(std::size_t index);
  // Zeroes every session token and empties the list.
  void clear();

  std::optional<PendingStatus> status(std::string_view pending_id, std::string_view token,
                                      const base::Sha256Digest& binding, const base::Uuid& generation,
                                      PendingClock::time_point now);

  RedeemOutcome redeem_approved(std::string_view pending_id, std::string_view token,
                                const base::Sha256Digest& binding, const base::Uuid& generation,
                                PendingClock::time_point now, AppState& state,
                                const EntranceAuthorizationStore& authorizations);

  std::vector<ValidatorPendingSummary> validator_list(const base::Uuid& generation,
                                                      PendingClock::time_point now,
                                                      const EntranceAuthorizationStore& authorizations) const;
};

// POST /api/pair through the entrance. The caller holds the configuration
// lock and has checked the entrance binding; this takes the pairing-code lock
// and then the attempts lock.
http::Response pair_direct_access(AppState& state, PairingAttempts& attempts,
                                  const boost::asio::ip::address& source, std::string_view code,
                                  const base::Sha256Digest& binding, PendingConnections& list,
                                  const base::Uuid& generation,
                                  PendingClock::time_point now = PendingClock::now());

}  // namespace virelant::direct_access
