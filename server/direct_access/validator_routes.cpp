/*
 * Answers the HTTP requests through which a validator is enrolled, proves its presence, decides
 * pending requests and is replaced or removed. Enrollment routes go by the Host header and a
 * cookie from the bootstrap redirect. The other routes mostly ask for the token that
 * validator_confirm_handler hands out. Signed actions take two calls, a challenge and a confirm,
 * and the confirm repeats the caller checks because state may have changed in between. A lifecycle
 * change commits directly in validator_lifecycle_confirm_handler or passes through an approval,
 * where a delete commits at once and a replace stops at approved.
 */
#include "server/direct_access/validator_routes.hpp"

#include <sodium.h>

#include <algorithm>

#include "server/core/app_state.hpp"
#include "server/core/request_security.hpp"
#include "server/core/sessions.hpp"
#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/entrance_routes.hpp"
#include "server/direct_access/services.hpp"
#include "server/direct_access/validator_enrollment.hpp"
#include "server/http/json_record.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

using json = nlohmann::json;

// Members in key order, as the handlers build their answers.
http::Response sorted_json(std::uint16_t status, const json& body) {
  // The default json type sorts object members by key, so the order in which a handler lists them
  // does not reach the client.
  return http::Response::json_text(status, body.dump());
}

// Takes ordered_json so that the member order chosen by to_json survives. The no-store header
// keeps a browser from showing a saved ceremony status in place of the current one.
http::Response json_with_cache(std::uint16_t status, const nlohmann::ordered_json& body) {
  auto answer = http::Response::json_text(status, body.dump());
  answer.headers.set("cache-control", "no-store");
  return answer;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // High half first: 0xA7 gives b >> 4 = 10, which is 'a', then b & 0x0F = 7, which is '7'.
  // hex_decode_32 reads the digits back in the same order.
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Challenges leave as base64url while nonces leave as hex, so a client needs both decoders.
std::string challenge_text(std::span<const std::uint8_t> message) { return base::base64url_encode(message); }

// The shared_ptr keeps the services alive until the handler holding it returns.
std::shared_ptr<DirectAccessServices> services(const AppState& state) { return services_of(state); }

// The signature text as 64 bytes, or the route's refusal.
std::expected<Ed25519Signature, http::Response> decode_signature(std::string_view text,
                                                                 std::string_view encoding_error) {
  const auto bytes = base::base64url_decode(text);
  if (!bytes) return std::unexpected(validator_error(400, encoding_error));
  // The copy below writes as many bytes as were decoded into a fixed array, so the length has to
  // be settled first. 64 bytes is the size of an Ed25519 signature.
  if (bytes->size() != 64) return std::unexpected(validator_error(400, "invalid signature length"));
  Ed25519Signature out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The decoded pair that the presence, decision and direct lifecycle confirms hand to the validator
// authority. The approval confirm decodes its own two values because its error texts differ.
struct Proof {
  ChallengeNonce nonce{};
  Ed25519Signature signature{};
};

// Nonce, then signature encoding, then length; the first failure answers.
std::expected<Proof, http::Response> decode_proof(std::string_view nonce, std::string_view signature) {
  const auto n = hex_decode_32(nonce);
  if (!n) return std::unexpected(validator_error(400, "invalid nonce"));
  auto s = decode_signature(signature, "invalid signature encoding");
  if (!s) return std::unexpected(std::move(s.error()));
  return Proof{*n, *s};
}

// --- enrollment ---

// The enrollment routes' cache headers on the uniform 404 and the answers.
bool enrollment_host_ok(const DirectAccessServices& s, const http::Headers& headers) {
  const auto host = headers.get("host");
  // A missing Host, or one with bytes outside visible ASCII and tab, fails before it is compared
  // with anything.
  if (!host || !http::is_visible_ascii_or_tab(*host)) return false;
  // Either authority will do, since a first enrollment runs before the endpoint is active and a
  // replacement runs while it is.
  return s.active_authority_matches_host(*host) || s.inactive_enrollment_authority_matches_host(*host);
}

// The running ceremony's status for the browser that claimed it.
std::optional<EnrollmentStatus> claimed_status(AppState& state, const http::Headers& headers) {
  const auto s = services(state);
  // Missing services, a wrong host, a missing cookie and a cookie that browser_status does not
  // accept all end in nullopt, so the page and status routes give one answer for all of them.
  if (!s || !enrollment_host_ok(*s, headers)) return std::nullopt;
  const auto cookie = validator_enrollment_cookie_id(headers);
  if (!cookie) return std::nullopt;
  return s->enrollment->browser_status(*cookie);
}

// --- pending decisions ---

std::optional<bool> decision_allow(std::string_view decision) {
  // The match is exact and case-sensitive: "Allow" gives nullopt. Callers must keep nullopt apart
  // from false, because false is a valid denial.
  if (decision == "allow") return true;
  if (decision == "deny") return false;
  return std::nullopt;
}

// The validator token of a live validator while Direct Access is active.
std::optional<std::string> live_validator_token(const DirectAccessServices& s, const http::Headers& headers) {
  auto token = extract_validator_capability_opt(headers);
  // Evaluated from left to right, so the token is dereferenced after the test that it exists. The
  // caller cannot tell which of the three conditions failed.
  if (!token || !s.config->live() || !s.validator_authority->require_live_validator(*token))
    return std::nullopt;
  return token;
}

// The token is kept beside the choice because decision challenges are both issued and confirmed
// under it.
struct DecisionCaller {
  std::string token;
  bool allow = false;
};

// The first checks of both decision routes: the token, then the decision.
std::expected<DecisionCaller, http::Response> decision_caller(const DirectAccessServices* s,
                                                              const http::Headers& headers,
                                                              std::string_view decision) {
  // Null services count as a missing token, so the handlers may pass s.get() untested and may use
  // s freely once this function has succeeded.
  auto token = s ? live_validator_token(*s, headers) : std::nullopt;
  if (!token) return std::unexpected(validator_capability_error());
  const auto allow = decision_allow(decision);
  if (!allow) return std::unexpected(validator_error(400, "decision must be allow or deny"));
  return DecisionCaller{std::move(*token), *allow};
}

// --- lifecycle, direct road ---

struct LifecycleCaller {
  std::string session_token;
  bool replace = false;
  // Set for a replace. A delete passes the default value on to the authority, with replace false
  // beside it.
  Ed25519PublicKey candidate{};
};

// The checks both direct lifecycle routes run first, in order.
std::expected<LifecycleCaller, http::Response> lifecycle_common(AppState& state,
                                                                const DirectAccessServices& s,
                                                                const http::Headers& headers,
                                                                std::string_view action,
                                                                const std::optional<std::string>& candidate) {
  // Asks for two separate things, a valid session and a live validator. A bad session or a missing
  // token answers 401, while a token without live presence answers 403.
  auto session = extract_session_token(headers);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!validate_session(*session, state)) return std::unexpected(validator_session_error());
  const auto token = extract_validator_capability_opt(headers);
  if (!token) return std::unexpected(validator_capability_error());
  if (!s.config->live() || !s.validator_authority->require_live_validator(*token))
    return std::unexpected(validator_presence_error());
  LifecycleCaller caller;
  caller.session_token = std::move(*session);
  if (action == "replace") {
    caller.replace = true;
  } else if (action != "delete") {
    // Comes after the caller checks, so an unknown action sent without a valid session is answered
    // with 401 and not with this 400.
    return std::unexpected(validator_error(400, "action must be replace or delete"));
  }
  if (caller.replace) {
    if (!candidate)
      return std::unexpected(validator_error(400, "candidate_public_key is required for replace"));
    const auto key = decode_candidate_key(*candidate);
    if (!key) return std::unexpected(validator_error(400, "invalid candidate public key"));
    const auto current = s.validator->public_key();
    // Replacing a key by itself would change nothing, so it is refused before a challenge is
    // issued or confirmed. Without a current key the comparison is skipped and the handlers answer
    // 404 for the missing validator.
    if (current && *current == *key)
      return std::unexpected(
          validator_error(400, "candidate public key must differ from the current Validator key"));
    caller.candidate = *key;
  }
  return caller;
}

http::Response lifecycle_outcome_answer(const LifecycleCommitOutcome& outcome) {
  // There is no default label, which lets a compiler warn when a Kind is added without an answer.
  // PersistFailed leaves the switch and takes the 500 below, the one answer that carries the
  // outcome's error text.
  switch (outcome.kind) {
    case LifecycleCommitOutcome::Kind::Replaced:
      return sorted_json(200, json{{"status", "replaced"}, {"validator_id", outcome.validator_id}});
    case LifecycleCommitOutcome::Kind::Deleted:
      return sorted_json(200, json{{"status", "deleted"}});
    case LifecycleCommitOutcome::Kind::Stale:
      return validator_error(409, "Validator identity changed; re-authorize against the current Validator");
    case LifecycleCommitOutcome::Kind::LifecycleInactive:
      return validator_error(404, "Direct Access lifecycle inactive");
    case LifecycleCommitOutcome::Kind::PersistFailed:
      break;
  }
  return validator_error(500, "lifecycle persistence failed: " + outcome.error);
}

// Names the outcome for the log and not for the client. The approval confirm uses it when a delete
// ends in neither Deleted nor Stale.
std::string outcome_debug_text(const LifecycleCommitOutcome& outcome) {
  switch (outcome.kind) {
    case LifecycleCommitOutcome::Kind::Replaced:
      return "Replaced { validator_id: " + outcome.validator_id + " }";
    case LifecycleCommitOutcome::Kind::Deleted:
      return "Deleted";
    case LifecycleCommitOutcome::Kind::Stale:
      return "Stale";
    case LifecycleCommitOutcome::Kind::LifecycleInactive:
      return "LifecycleInactive";
    case LifecycleCommitOutcome::Kind::PersistFailed:
      break;
  }
  return "PersistFailed(" + outcome.error + ")";
}

// --- lifecycle approvals ---

std::optional<std::string> text_member(const json& body, std::string_view key) {
  // A body that is no object, an absent member and a member of another type are treated alike.
  // With {"nonce": 5} the caller therefore answers "nonce required".
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<ApprovalDecision> approval_decision(const json& body) {
  const auto text = text_member(body, "decision");
  // An empty optional equals neither word, so a missing decision falls through to nullopt. The
  // words are approve and deny here, whereas decision_allow takes allow and deny.
  if (text == "approve") return ApprovalDecision::Approve;
  if (text == "deny") return ApprovalDecision::Deny;
  return std::nullopt;
}

http::Response bad_approval_decision() {
  return validator_error(400, "decision must be 'approve' or 'deny'");
}

// The first checks of both approval POST routes: a live validator token,
// then the request id.
std::expected<std::string, http::Response> approval_caller(const DirectAccessServices& s,
                                                           const http::Headers& headers, const json& body) {
  const auto token = extract_validator_capability_opt(headers);
  if (!token) return std::unexpected(validator_error(401, "Validator authorization required"));
  // Lost presence answers 401 on the approval routes, whereas lifecycle_common answers 403 for it.
  if (!s.validator_authority->require_live_validator(*token))
    return std::unexpected(validator_error(401, "Validator presence expired"));
  auto request_id = text_member(body, "request_id");
  if (!request_id) return std::unexpected(validator_error(400, "request_id required"));
  return std::move(*request_id);
}

}  // namespace

// --- shared conventions ---

std::optional<std::string> extract_validator_capability_opt(const http::Headers& headers) {
  const auto value = headers.get(kValidatorAuthorizationHeader);
  if (!value || !http::is_visible_ascii_or_tab(*value)) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  // The prefix must match exactly, including its case and single space. "Bearer abc" gives "abc",
  // "bearer abc" gives nullopt, and the bare prefix is refused, so a returned token is never
  // empty.
  if (!value->starts_with(kPrefix) || value->size() == kPrefix.size()) return std::nullopt;
  return std::string(value->substr(kPrefix.size()));
}

std::optional<std::string> validator_enrollment_cookie_id(const http::Headers& headers) {
  return request_security::enrollment_cookie_id(headers);
}

std::optional<Ed25519PublicKey> decode_candidate_key(std::string_view text) {
  const auto bytes = base::base64url_decode(text);
  // The array below holds 32 bytes, so any other length has to be turned away before the copy.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Point addition decodes both operands and checks only that they lie on
  // the curve: a decompression test that lets weak keys through.
  base::ensure_sodium();
  // The sum is thrown away; the return code is the result that matters. Adding the key to itself
  // lets a single call do the test.
  std::array<std::uint8_t, 32> sum{};
  if (crypto_core_ed25519_add(sum.data(), key.data(), key.data()) != 0) return std::nullopt;
  return key;
}

std::optional<std::array<std::uint8_t, 32>> hex_decode_32(std::string_view text) {
  // 32 bytes need exactly 64 digits, which also keeps the indexes below in range: the last round
  // reads positions 62 and 63.
  if (text.size() != 64) return std::nullopt;
  // Gives 0 to 15, or -1 for a character that is no hex digit. Both cases of letter are taken: 'c'
  // and 'C' each give 2 + 10 = 12.
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit fills the high half: "a7" gives 10 << 4 | 7 = 167, which is 0xA7. The check
    // above has already turned away -1, which would spoil the shifted value.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Every refusal built through here has the same body, an object with the single member "error", so
// clients can read them all in one way.
http::Response validator_error(std::uint16_t status, std::string_view error) {
  return sorted_json(status, json{{"error", error}});
}
http::Response validator_session_error() {
  return validator_error(401, "Session expired, revoked, or invalid");
}
// Also the answer of both direct lifecycle routes when there are no services at all.
http::Response validator_presence_error() { return validator_error(403, "Live Validator presence required"); }
http::Response validator_capability_error() {
  return validator_error(401, "Validator authorization missing, expired, or invalid");
}

// --- request records ---

std::expected<ValidatorEnrollmentCandidateRequest, std::string>
ValidatorEnrollmentCandidateRequest::from_json(const json& j) {
  auto object =
      base::record_object(j, "ValidatorEnrollmentCandidateRequest", {"public_key", "display_label"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "ValidatorEnrollmentCandidateRequest");
  // The other request records in the file make no such call.
  f.deny_unknown({"public_key", "display_label"});
  auto public_key = f.required<std::string>("public_key");
  auto label = f.optional<std::string>("display_label");
  // Must stand before the dereferences below, since a required field that could not be read has no
  // value to move from. The other records follow the same order.
  if (!f.ok()) return std::unexpected(f.error());
  return ValidatorEnrollmentCandidateRequest{std::move(*public_key), std::move(label)};
}

std::expected<ValidatorConfirmRequest, std::string> ValidatorConfirmRequest::from_json(const json& j) {
  auto object = base::record_object(j, "ValidatorConfirmRequest", {"nonce", "signature"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "ValidatorConfirmRequest");
  auto nonce = f.required<std::string>("nonce");
  auto signature = f.required<std::string>("signature");
  if (!f.ok()) return std::unexpected(f.error());
  return ValidatorConfirmRequest{std::move(*nonce), std::move(*signature)};
}

std::expected<ValidatorDecisionChallengeRequest, std::string> ValidatorDecisionChallengeRequest::from_json(
    const json& j) {
  auto object = base::record_object(j, "ValidatorDecisionChallengeRequest", {"decision"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "ValidatorDecisionChallengeRequest");
  auto decision = f.required<std::string>("decision");
  if (!f.ok()) return std::unexpected(f.error());
  return ValidatorDecisionChallengeRequest{std::move(*decision)};
}

std::expected<ValidatorDecisionConfirmRequest, std::string> ValidatorDecisionConfirmRequest::from_json(
    const json& j) {
  auto object = base::record_object(j, "ValidatorDecisionConfirmRequest", {"decision", "nonce", "signature"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "ValidatorDecisionConfirmRequest");
  // The choice is sent again with the confirm, and the handler passes it to confirm_decision
  // together with the nonce and the signature.
  auto decision = f.required<std::string>("decision");
  auto nonce = f.required<std::string>("nonce");
  auto signature = f.required<std::string>("signature");
  if (!f.ok()) return std::unexpected(f.error());
  return ValidatorDecisionConfirmRequest{std::move(*decision), std::move(*nonce), std::move(*signature)};
}

std::expected<ValidatorLifecycleChallengeRequest, std::string> ValidatorLifecycleChallengeRequest::from_json(
    const json& j) {
  auto object = base::record_object(j, "ValidatorLifecycleChallengeRequest",
                                    {"action", "candidate_public_key", "display_label"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "ValidatorLifecycleChallengeRequest");
  auto action = f.required<std::string>("action");
  // Optional in the record because a delete has no candidate. lifecycle_common demands it once the
  // action turns out to be replace.
  auto candidate = f.optional<std::string>("candidate_public_key");
  auto label = f.optional<std::string>("display_label");
  if (!f.ok()) return std::unexpected(f.error());
  return ValidatorLifecycleChallengeRequest{std::move(*action), std::move(candidate), std::move(label)};
}

std::expected<ValidatorLifecycleConfirmRequest, std::string> ValidatorLifecycleConfirmRequest::from_json(
    const json& j) {
  auto object =
      base::record_object(j, "ValidatorLifecycleConfirmRequest",
                          {"action", "candidate_public_key", "display_label", "nonce", "signature"});
  if (!object) return std::unexpected(object.error());
  http::JsonFields f(*object, "ValidatorLifecycleConfirmRequest");
  // Action and candidate are repeated from the challenge request, as the confirm handler decodes
  // them afresh and hands them to confirm_lifecycle.
  auto action = f.required<std::string>("action");
  auto candidate = f.optional<std::string>("candidate_public_key");
  auto label = f.optional<std::string>("display_label");
  auto nonce = f.required<std::string>("nonce");
  auto signature = f.required<std::string>("signature");
  if (!f.ok()) return std::unexpected(f.error());
  return ValidatorLifecycleConfirmRequest{std::move(*action), std::move(candidate), std::move(label),
                                          std::move(*nonce), std::move(*signature)};
}

// --- enrollment browser routes ---

http::Response validator_enrollment_bootstrap_handler(AppState& state,
                                                      const request_security::RequestSecurityContext& context,
                                                      std::string_view bootstrap_secret,
                                                      const http::Headers& headers) {
  const auto s = services(state);
  if (!s || !enrollment_host_ok(*s, headers)) return entrance_generic_failure();
  // Some enrollment must be possible, first or replacement. Testing this before consume_bootstrap
  // means that a request at the wrong time does not use up the secret.
  if (!initial_enrollment_origin(*s->config) && !active_enrollment_origin(*s->config))
    return entrance_generic_failure();
  const auto claim = s->enrollment->consume_bootstrap(bootstrap_secret);
  if (!claim) return entrance_generic_failure();
  // The cookie is given the seconds left on the claim and not a fresh period. From here on the
  // browser is known by the cookie, which the enrollment page asks for in place of the secret.
  return cookie_redirect("/validator/enroll", kEnrollmentCookieName, claim->token.view(),
                         claim->remaining_secs, context.https);
}

http::Response validator_enrollment_page_handler(AppState& state, const http::Headers& headers) {
  // Only the existence of a claimed ceremony counts here; the page can get its details from the
  // status route.
  if (!claimed_status(state, headers)) return entrance_generic_failure();
  return web_client_page(state);
}

http::Response validator_enrollment_status_handler(AppState& state, const http::Headers& headers) {
  const auto status = claimed_status(state, headers);
  if (!status) return entrance_generic_failure();
  return json_with_cache(200, status->to_json());
}

http::Response validator_enrollment_candidate_handler(AppState& state, const http::Headers& headers,
                                                      const ValidatorEnrollmentCandidateRequest& body) {
  const auto s = services(state);
  // Repeats the host and cookie checks of claimed_status because submit_candidate needs the cookie
  // id itself and not a status.
  if (!s || !enrollment_host_ok(*s, headers)) return entrance_generic_failure();
  const auto cookie = validator_enrollment_cookie_id(headers);
  if (!cookie) return entrance_generic_failure();
  const auto key = decode_candidate_key(body.public_key);
  if (!key) return validator_error(400, "invalid candidate public key");
  // A view into body, which outlives the call. It stays empty when no label was sent, which keeps
  // "no label" distinct from an empty one.
  std::optional<std::string_view> label;
  if (body.display_label) label = *body.display_label;
  const auto status = s->enrollment->submit_candidate(*cookie, *key, label);
  if (status) return json_with_cache(200, status->to_json());
  switch (status.error()) {
    case SubmitCandidateError::InvalidCandidate:
      return validator_error(400, "invalid candidate");
    case SubmitCandidateError::CandidateConflict:
      return validator_error(409, "candidate already submitted");
    // A cookie that does not own the ceremony gets the same generic answer as a missing cookie,
    // while the two candidate errors are named to the browser.
    case SubmitCandidateError::NotAuthorized:
      break;
  }
  return entrance_generic_failure();
}

// --- presence ---

http::Response validator_challenge_handler(AppState& state) {
  // Asks for no token, because this is the first step towards getting one.
  const auto s = services(state);
  if (!s || !s->config->live()) return validator_error(403, "Direct Access is inactive");
  const auto message = s->validator_authority->issue_challenge(state.target_id);
  if (!message) return validator_error(404, "No validator enrolled");
  // The id is read separately from the challenge, so it falls back to an empty text if no
  // validator is enrolled by then.
  return sorted_json(200, json{{"challenge", challenge_text(*message)},
                               {"expires_in", kChallengeLifetimeSecs},
                               {"validator_id", s->validator->validator_id().value_or("")}});
}

http::Response validator_confirm_handler(AppState& state, const ValidatorConfirmRequest& body) {
  const auto s = services(state);
  if (!s || !s->config->live()) return validator_error(403, "Direct Access is inactive");
  // Decoded before the authority is asked, so a malformed nonce or signature answers 400 without
  // reaching the challenge.
  const auto proof = decode_proof(body.nonce, body.signature);
  if (!proof) return proof.error();
  auto capability = s->validator_authority->confirm_presence(proof->nonce, proof->signature);
  if (!capability) {
    const auto refusal = presence_route_refusal(capability.error());
    return validator_error(static_cast<std::uint16_t>(refusal.status), refusal.error);
  }
  // The capability is moved from here and must not be used afterwards. Its token goes to the
  // client, which sends it back after "Bearer " on later requests. presence_ttl shares its
  // constant with the challenge's expires_in, so changing that constant changes both.
  const base::ZeroizingString token = std::move(*capability).into_token();
  return sorted_json(200, json{{"presence_ttl", kChallengeLifetimeSecs},
                               {"status", "confirmed"},
                               {"validator_authority", std::string(token.view())}});
}

// --- pending decisions ---

http::Response validator_pending_list_handler(AppState& state, const http::Headers& headers) {
  const auto s = services(state);
  if (!s || !live_validator_token(*s, headers)) return validator_capability_error();
  // When no list is available the client gets an empty array and not an error, so a 200 has one
  // shape.
  const auto list = validator_pending_list(*s->config).value_or(std::vector<ValidatorPendingSummary>{});
  // Built as ordered_json and sent without sorted_json, which would put the members of each item
  // into key order.
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& item : list) body.push_back(item.to_json());
  return http::Response::json_text(200, body.dump());
}

http::Response validator_decision_challenge_handler(AppState& state, std::string_view pending_id,
                                                    const http::Headers& headers,
                                                    const ValidatorDecisionChallengeRequest& body) {
  const auto s = services(state);
  const auto caller = decision_caller(s.get(), headers, body.decision);
  if (!caller) return caller.error();
  const auto& token = caller->token;
  const bool allow = caller->allow;
  // Yields the generation under which this request is eligible. A pending id that is unknown and
  // one that is not eligible share the 404.
  const auto generation = validator_decision_context(*s->config, pending_id);
  if (!generation) return validator_error(404, "Pending request not found or not eligible");
  // Issued for one token, target, generation, request and choice, so allowing and denying the same
  // request take separate challenges.
  const auto issued = s->validator_authority->issue_decision_challenge(token, state.target_id, *generation,
                                                                       pending_id, allow);
  if (!issued) return validator_error(404, "No validator enrolled");
  return sorted_json(200, json{{"challenge", challenge_text(issued->message)},
                               {"expires_in", kChallengeLifetimeSecs},
                               {"nonce", hex_lower(issued->nonce)}});
}

http::Response validator_decision_confirm_handler(AppState& state, std::string_view pending_id,
                                                  const http::Headers& headers,
                                                  const ValidatorDecisionConfirmRequest& body) {
  const auto s = services(state);
  const auto caller = decision_caller(s.get(), headers, body.decision);
  if (!caller) return caller.error();
  const auto& token = caller->token;
  const bool allow = caller->allow;
  // Comes before the pending request is looked up, so a malformed proof gets 400 whatever state
  // the request is in.
  const auto proof = decode_proof(body.nonce, body.signature);
  if (!proof) return proof.error();
  // Read anew and not taken from the client. If the generation has moved since the challenge,
  // confirm_decision is given the new one.
  const auto generation = validator_decision_context(*s->config, pending_id);
  if (!generation) return validator_error(404, "Pending request not found or not eligible");
  const auto confirmed = s->validator_authority->confirm_decision(token, *generation, pending_id, allow,
                                                                  proof->nonce, proof->signature);
  if (!confirmed) {
    const auto refusal = presence_route_refusal(confirmed.error());
    return validator_error(static_cast<std::uint16_t>(refusal.status), refusal.error);
  }
  // Applied after the signature has been confirmed. The request can still have ended or been
  // decided since the lookup above, so NotLive answers 404, and AlreadyDecided and NotFound answer
  // 409.
  switch (validator_apply_decision(*s->config, pending_id, allow)) {
    case DecisionCode::Approved:
      return sorted_json(200, json{{"status", "approved"}});
    case DecisionCode::Denied:
      return sorted_json(200, json{{"status", "denied"}});
    case DecisionCode::NotLive:
      return validator_error(404, "Pending request not found or not eligible");
    case DecisionCode::AlreadyDecided:
    case DecisionCode::NotFound:
      break;
  }
  return validator_error(409, "Pending request no longer eligible");
}

// --- lifecycle, direct road ---

http::Response validator_lifecycle_challenge_handler(AppState& state, const http::Headers& headers,
                                                     const ValidatorLifecycleChallengeRequest& body) {
  const auto s = services(state);
  if (!s) return validator_presence_error();
  const auto caller = lifecycle_common(state, *s, headers, body.action, body.candidate_public_key);
  if (!caller) return caller.error();
  // Issued under the session token and not the validator token. The confirm passes its own session
  // token, action and candidate to confirm_lifecycle, so the client has to send the same ones
  // again.
  const auto issued = s->validator_authority->issue_lifecycle_challenge(
      caller->session_token, state.target_id, caller->replace, caller->candidate);
  if (!issued) return validator_error(404, "No validator enrolled");
  return sorted_json(200, json{{"challenge", challenge_text(issued->message)},
                               {"expires_in", kChallengeLifetimeSecs},
                               {"nonce", hex_lower(issued->nonce)}});
}

http::Response validator_lifecycle_confirm_handler(AppState& state, const http::Headers& headers,
                                                   const ValidatorLifecycleConfirmRequest& body) {
  const auto s = services(state);
  if (!s) return validator_presence_error();
  const auto caller = lifecycle_common(state, *s, headers, body.action, body.candidate_public_key);
  if (!caller) return caller.error();
  // The new validator's label follows the enrollment ceremony's rules, and
  // is checked before the challenge is spent.
  std::optional<std::string> label;
  // A label sent with a delete is ignored and cannot cause a refusal.
  if (caller->replace && body.display_label) {
    auto normalized = normalize_candidate_label(*body.display_label);
    if (!normalized) return validator_error(400, "invalid display label");
    label = std::move(*normalized);
  }
  const auto proof = decode_proof(body.nonce, body.signature);
  if (!proof) return proof.error();
  // Taken before the confirmation and handed to the commit as the expected identity, so that a
  // validator changed in the meantime can be answered as Stale.
  const auto snapshot = s->validator->identity_snapshot();
  if (!snapshot) return validator_error(404, "No validator enrolled");
  const auto confirmed = s->validator_authority->confirm_lifecycle(
      caller->session_token, caller->replace, caller->candidate, proof->nonce, proof->signature);
  if (!confirmed) {
    const auto refusal = presence_route_refusal(confirmed.error());
    return validator_error(static_cast<std::uint16_t>(refusal.status), refusal.error);
  }
  // No approval was recorded on this road, so there is no generation to hold the commit to and
  // nullopt is passed. The approval road passes the one from its permit.
  const auto outcome = commit_validator_lifecycle_with_generation(
      *s->config, *s->validator, *s->validator_authority, snapshot->first, snapshot->second, caller->replace,
      LifecycleCandidate{caller->candidate, std::move(label)}, std::nullopt);
  return lifecycle_outcome_answer(outcome);
}

// --- lifecycle approvals ---

http::Response validator_lifecycle_pending_handler(AppState& state, const http::Headers& headers) {
  const auto s = services(state);
  const auto token = extract_validator_capability_opt(headers);
  if (!token) return validator_error(401, "Validator authorization required");
  // Null services are folded into "no validator", and the return below then protects the later
  // uses of s. An absent validator is thus reported before the token is judged.
  const auto validator_id = s ? s->validator->validator_id() : std::nullopt;
  if (!validator_id) return validator_error(404, "No Trusted Validator enrolled");
  if (!s->validator_authority->require_live_validator(*token))
    return validator_error(401, "Validator presence expired");
  const auto request = s->lifecycle->pending_request();
  // Having nothing to approve is a normal answer with status 200, not an error, so a client can
  // ask repeatedly.
  if (!request) return sorted_json(200, json{{"pending", false}});
  return sorted_json(200, json{{"action", lifecycle_action_name(request->action)},
                               {"expires_in", request->expires_in},
                               {"request_id", request->request_id},
                               {"status", "pending"},
                               {"validator_id", *validator_id}});
}

// Issues the challenge for a decision and settles nothing itself. The request is approved or
// denied in validator_lifecycle_confirm_approval_handler.
http::Response validator_lifecycle_approve_handler(AppState& state, const http::Headers& headers,
                                                   const nlohmann::json& body) {
  const auto s = services(state);
  const auto request_id = approval_caller(*s, headers, body);
  if (!request_id) return request_id.error();
  const auto decision = approval_decision(body);
  if (!decision) return bad_approval_decision();
  const auto identity = s->validator->identity();
  if (!identity) return validator_error(404, "No Trusted Validator enrolled");
  // The chosen decision and the current validator's id and fingerprint go into the challenge call.
  // The confirm supplies the identity enrolled at that later time.
  const auto issued = s->lifecycle->issue_approval_challenge(*request_id, *decision, identity->validator_id,
                                                             identity->fingerprint);
  if (!issued) return validator_error(404, "No pending lifecycle request");
  return sorted_json(200, json{{"challenge", challenge_text(issued->message)},
                               {"nonce", hex_lower(issued->nonce)},
                               {"request_id", *request_id}});
}

// Confirms a signed decision and, for an approved delete, also removes the validator within the
// same request. An approved replace is left for start_replacement_enrollment, which needs the
// approval before it opens a ceremony.
http::Response validator_lifecycle_confirm_approval_handler(AppState& state, const http::Headers& headers,
                                                            const nlohmann::json& body) {
  const auto s = services(state);
  const auto request_id = approval_caller(*s, headers, body);
  if (!request_id) return request_id.error();
  const auto nonce_text = text_member(body, "nonce");
  if (!nonce_text) return validator_error(400, "nonce required");
  const auto signature_text = text_member(body, "signature");
  if (!signature_text) return validator_error(400, "signature required");
  const auto nonce = hex_decode_32(*nonce_text);
  if (!nonce) return validator_error(400, "invalid nonce");
  const auto signature = decode_signature(*signature_text, "invalid signature");
  if (!signature) return signature.error();
  const auto identity = s->validator->identity();
  // The signature is checked against this key, so the identity alone would not be enough.
  const auto key = s->validator->public_key();
  if (!identity || !key) return validator_error(404, "No Trusted Validator enrolled");
  // Read after nonce and signature, so errors in those are answered first, but still ahead of
  // confirm_approval, which needs the decision.
  const auto decision = approval_decision(body);
  if (!decision) return bad_approval_decision();

  auto& lifecycle = *s->lifecycle;
  const auto action = lifecycle.confirm_approval(*request_id, *decision, identity->validator_id,
                                                 identity->fingerprint, *nonce, *signature, *key);
  if (!action) {
    switch (action.error()) {
      case LifecycleApprovalError::ChallengeNotFound:
        return validator_error(400, "Challenge expired or invalid");
      case LifecycleApprovalError::InvalidSignature:
        return validator_error(403, "Signature verification failed");
      // The store's other refusals share one 404 and are not told apart for the client.
      default:
        return validator_error(404, "No pending lifecycle request");
    }
  }
  if (*decision == ApprovalDecision::Deny)
    return sorted_json(200, json{{"request_id", *request_id}, {"status", "denied"}});
  if (*action == LifecycleAction::Replace)
    return sorted_json(200, json{{"action", "replace"}, {"request_id", *request_id}, {"status", "approved"}});

  // Denials and replacements have returned above, so an approved delete is what remains. It has no
  // enrollment, hence the nullopt.
  const auto permit = lifecycle.begin_commit(*request_id, LifecycleAction::Delete, std::nullopt);
  if (!permit) {
    // Another commit holds the request, so its status is left for that one to settle.
    if (permit.error() == LifecycleApprovalError::Conflict)
      return validator_error(409, "Lifecycle commit already in progress");
    return validator_error(404, "No approved lifecycle request");
  }
  // The permit must describe a delete for this target. An enrollment id on it is a mismatch, the
  // reverse of the check in commit_replacement_enrollment. The last two tests also cover the
  // dereferences in the commit call.
  if (permit->target_id != state.target_id || permit->request_id != *request_id ||
      permit->action != LifecycleAction::Delete || permit->enrollment_id || !permit->approving_validator_id ||
      !permit->approving_fingerprint) {
    lifecycle.mark_failed(*request_id);
    return validator_error(409, "Lifecycle target changed; re-authorize");
  }
  const auto outcome = commit_validator_lifecycle_with_generation(
      *s->config, *s->validator, *s->validator_authority, *permit->approving_validator_id,
      *permit->approving_fingerprint, false, LifecycleCandidate{}, permit->generation);
  // Each way out of this switch marks the request once, as committed after Deleted and as failed
  // otherwise, so the permit is not left open.
  switch (outcome.kind) {
    case LifecycleCommitOutcome::Kind::Deleted:
      lifecycle.mark_committed(*request_id);
      return sorted_json(200, json{{"status", "approved_and_deleted"}});
    case LifecycleCommitOutcome::Kind::Stale:
      lifecycle.mark_failed(*request_id);
      return validator_error(409, "Validator identity changed since approval");
    default:
      break;
  }
  // The details go to the log, and the client gets a fixed text.
  logging::log_warn("Delete lifecycle commit failed: " + outcome_debug_text(outcome));
  lifecycle.mark_failed(*request_id);
  return validator_error(500, "Deletion commit failed");
}

}  // namespace virelant::direct_access
