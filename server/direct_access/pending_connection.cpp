/*
 * Turns a right pairing code into a claim that waits for a decision, and an allowed claim into one
 * session. pair_direct_access checks the failure limiter and the code, then stores the claim with
 * only a digest of its token. status and redeem_approved find the claim by id and check token,
 * entrance binding and generation before they tell anything about it. Two clocks govern a claim:
 * its own 120 second expiry and, once allowed, the 60 second window counted from the decision.
 */
#include "server/direct_access/pending_connection.hpp"

#include <algorithm>

#include "server/core/app_state.hpp"
#include "server/core/pairing_code.hpp"
#include "server/core/request_security.hpp"
#include "server/core/sessions.hpp"
#include "server/direct_access/entrance.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

// Rounds down, so 1.9 s left gives 1 and a claim in its last second reports 0. The early return
// keeps a negative span from becoming a huge unsigned number.
std::uint64_t whole_secs(PendingClock::time_point end, PendingClock::time_point now) {
  if (end <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(end - now).count());
}

bool same_digest(const base::Sha256Digest& a, const base::Sha256Digest& b) {
  return base::constant_time_equal(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                   std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

http::Response json_answer(std::uint16_t status, const nlohmann::ordered_json& body) {
  return http::Response::json_text(status, body.dump());
}

std::optional<std::size_t> find_claim(const std::vector<PendingConnection>& claims, std::string_view id) {
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (claims[i].pending_id == id) return i;
  }
  return std::nullopt;
}

// The end is exclusive: a claim allowed at 100 s can be redeemed before 160 s, even though its own
// expiry was 120 s.
bool in_redeem_window(const PendingConnection& c, PendingClock::time_point now) {
  return c.status == PendingState::Allowed && c.decided && now < *c.decided + kRedeemWindow;
}

}  // namespace

std::uint32_t PairingAttempts::remaining(const boost::asio::ip::address& source,
                                         PendingClock::time_point now) {
  // Expired entries go first, so a source whose window has closed counts as new again.
  std::erase_if(per_source_, [now](const auto& entry) { return entry.second.reset <= now; });
  while (!recent_failures_.empty() && now >= recent_failures_.front() + kWindow) recent_failures_.pop_front();
  if (recent_failures_.size() >= kGlobal) return 0;
  const auto it = per_source_.find(source);
  // A full table refuses unknown sources. pair_direct_access records a failure only after a result
  // above 0, so the table stays within kMaxSources.
  if (it == per_source_.end()) return per_source_.size() >= kMaxSources ? 0 : kPerSource;
  return it->second.count >= kPerSource ? 0 : kPerSource - it->second.count;
}

// Does not drop expired entries itself, so remaining must run first with the same now; otherwise
// an old count would carry on.
void PairingAttempts::record_failure(const boost::asio::ip::address& source, PendingClock::time_point now) {
  auto [it, inserted] = per_source_.try_emplace(source, SourceEntry{now + kWindow, 0});
  // The failure that reaches the limit restarts the window: failures at 0, 100 and 200 s block the
  // source until 500 s, not 300 s.
  if (it->second.count == kPerSource - 1) it->second.reset = now + kWindow;
  ++it->second.count;
  recent_failures_.push_back(now);
}

nlohmann::ordered_json PendingClaim::to_json() const {
  return {{"status", "pending_approval"},
          {"pending_id", pending_id},
          {"pending_token", pending_token},
          {"expires_in", expires_in}};
}

nlohmann::ordered_json PendingStatus::to_json() const {
  return {{"status", status}, {"expires_in", expires_in}};
}

nlohmann::ordered_json ValidatorPendingSummary::to_json() const {
  return {{"pending_id", pending_id}, {"source_peer", source_peer}, {"expires_in", expires_in}};
}

void PendingConnections::remove_at(std::size_t index) {
  if (claims[index].session_token) claims[index].session_token->clear();
  if (index + 1 != claims.size()) claims[index] = std::move(claims.back());
  claims.pop_back();
}

void PendingConnections::prune(PendingClock::time_point now) {
  std::erase_if(claims, [now](PendingConnection& c) {
    const bool keep = now < c.expires || in_redeem_window(c, now);
    if (!keep && c.session_token) c.session_token->clear();
    return !keep;
  });
}

void PendingConnections::clear() {
  for (auto& c : claims) {
    if (c.session_token) c.session_token->clear();
  }
  claims.clear();
}

// Unknown ids and failed checks give the same empty result. An expired claim is removed as it is
// reported, so "expired" is answered once and later calls find nothing.
std::optional<PendingStatus> PendingConnections::status(std::string_view pending_id, std::string_view token,
                                                        const base::Sha256Digest& binding,
                                                        const base::Uuid& generation,
                                                        PendingClock::time_point now) {
  const auto index = find_claim(claims, pending_id);
  if (!index) return std::nullopt;
  const PendingConnection& c = claims[*index];
  if (!same_digest(c.entrance_binding, binding) || c.generation != generation ||
      !same_digest(base::sha256(token), c.token_digest)) {
    return std::nullopt;
  }
  if (c.status == PendingState::Allowed && c.decided) {
    // For an allowed claim the decision's window replaces expires, even when it ends sooner:
    // allowed at 10 s, it ends at 70 s, not 120 s.
    const auto window_end = *c.decided + kRedeemWindow;
    if (now < window_end) return PendingStatus{"approved", whole_secs(window_end, now)};
    // c refers into the vector and must not be used after this removal.
    remove_at(*index);
    return PendingStatus{"expired", 0};
  }
  if (now >= c.expires) {
    remove_at(*index);
    return PendingStatus{"expired", 0};
  }
  return PendingStatus{c.status == PendingState::Denied ? "denied" : "pending", whole_secs(c.expires, now)};
}

RedeemOutcome PendingConnections::redeem_approved(std::string_view pending_id, std::string_view token,
                                                  const base::Sha256Digest& binding,
                                                  const base::Uuid& generation, PendingClock::time_point now,
                                                  AppState& state,
                                                  const EntranceAuthorizationStore& authorizations) {
  const auto index = find_claim(claims, pending_id);
  if (!index) return {};
  PendingConnection& c = claims[*index];
  // The binding must match the claim and also still be accepted by the authorization store, so an
  // allowed claim cannot be redeemed once its entrance authorization is gone.
  if (c.generation != generation || !same_digest(c.entrance_binding, binding) ||
      !authorizations.validate_binding(c.entrance_binding) ||
      !same_digest(base::sha256(token), c.token_digest)) {
    return {};
  }
  // Checked before the replay, so a token already handed out is not repeated after the window.
  if (!in_redeem_window(c, now)) return {};
  if (c.session_token) return {RedeemOutcome::Kind::Replayed, std::string(c.session_token->view())};
  CreatedSession session = create_session(state);
  // The claim keeps a copy before the token is moved out, so a repeated request gets the same
  // session instead of a second one.
  c.session_token.emplace(session.token);
  return {RedeemOutcome::Kind::Created, std::move(session.token)};
}

std::vector<ValidatorPendingSummary> PendingConnections::validator_list(
    const base::Uuid& generation, PendingClock::time_point now,
    const EntranceAuthorizationStore& authorizations) const {
  std::vector<ValidatorPendingSummary> out;
  for (const auto& c : claims) {
    if (c.status != PendingState::Pending || c.generation != generation || now >= c.expires) continue;
    if (!authorizations.validate_binding(c.entrance_binding)) continue;
    out.push_back({c.pending_id, c.source_peer.to_string(), whole_secs(c.expires, now)});
  }
  return out;
}

http::Response pair_direct_access(AppState& state, PairingAttempts& attempts,
                                  const boost::asio::ip::address& source, std::string_view code,
                                  const base::Sha256Digest& binding, PendingConnections& list,
                                  const base::Uuid& generation, PendingClock::time_point now) {
  // The code made here is not announced: the owner reads it from the desktop.
  ensure_pairing_code_present(state.mode_requires_pairing, true, state.pairing);
  // Both locks are held to the end, so two requests cannot both spend one code or slip past the
  // failure limit together.
  std::lock_guard pairing_lock(state.pairing.mutex);
  std::lock_guard attempts_lock(attempts.mutex);
  PairingCodeState& pairing = state.pairing.state;

  // A blocked source is refused before its code is looked at, so the answer does not show whether
  // the code was right.
  if (attempts.remaining(source, now) == 0) {
    return json_answer(429, nlohmann::ordered_json{{"error", "Pairing unavailable"}});
  }
  if (pairing.used || pairing.expired(now)) return entrance_generic_failure();

  if (pairing.code.empty() || !base::constant_time_equal(code, pairing.code)) {
    if (attempts.remaining(source, now) > 0) attempts.record_failure(source, now);
    // Read again after recording: the first wrong code leaves 2 and gives 401, the third leaves 0
    // and gives 429.
    const std::uint32_t left = attempts.remaining(source, now);
    return json_answer(left > 0 ? 401 : 429, nlohmann::ordered_json{{"error", "Invalid pairing code"},
                                                                    {"remaining_attempts", left}});
  }

  list.prune(now);
  if (list.claims.size() >= kMaxPendingConnections) return entrance_generic_failure();
  if (std::any_of(list.claims.begin(), list.claims.end(),
                  [&](const PendingConnection& c) { return c.source_peer == source; })) {
    return entrance_generic_failure();
  }

  PendingClaim claim;
  claim.pending_id = base::secret_text(base::random_secret());
  claim.pending_token = base::secret_text(base::random_secret());
  PendingConnection c;
  c.pending_id = claim.pending_id;
  c.created = now;
  c.expires = now + kPendingLifetime;
  c.token_digest = base::sha256(claim.pending_token);
  c.entrance_binding = binding;
  c.generation = generation;
  c.source_peer = source;
  list.claims.push_back(std::move(c));

  // Set only once the claim is stored, so the refusals above leave the code usable.
  pairing.used = true;
  logging::log_info("Direct Access pairing entered pending approval");
  auto answer = json_answer(202, claim.to_json());
  answer.headers.set("cache-control", "no-store");
  return answer;
}

}  // namespace virelant::direct_access
