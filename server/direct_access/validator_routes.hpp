#pragma once
// The Trusted Validator's HTTP surface: the enrollment browser routes, the
// presence proof, decisions on pending connections and the two lifecycle
// roads (direct, and approval of a desktop request). Handlers take their
// inputs already read; the route table reads paths and JSON bodies first, so
// the framework's own refusals come before any check here.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/direct_access/validator_store.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"

namespace virelant {
struct AppState;
}
namespace virelant::request_security {
struct RequestSecurityContext;
}

namespace virelant::direct_access {

inline constexpr std::string_view kValidatorAuthorizationHeader = "x-virelant-validator-authorization";
inline constexpr std::string_view kEnrollmentCookieName = "virelant_validator_enrollment";

inline constexpr std::uint64_t kEnrollmentCandidateBodyLimit = 2048;
inline constexpr std::uint64_t kValidatorConfirmBodyLimit = 4096;
inline constexpr std::uint64_t kDecisionChallengeBodyLimit = 1024;
inline constexpr std::uint64_t kLifecycleBodyLimit = 4096;

// --- shared conventions ---

// The token after "Bearer " in the first validator authorization header;
// none when missing, not visible ASCII, of another form or empty.
std::optional<std::string> extract_validator_capability_opt(const http::Headers& headers);
// The value of the `virelant_validator_enrollment` cookie.
std::optional<std::string> validator_enrollment_cookie_id(const http::Headers& headers);
// URL-safe base64 of 32 bytes that decompress to a curve point; weak keys pass.
std::optional<Ed25519PublicKey> decode_candidate_key(std::string_view text);
// Exactly 64 hexadecimal digits, either case.
std::optional<std::array<std::uint8_t, 32>> hex_decode_32(std::string_view text);

http::Response validator_error(std::uint16_t status, std::string_view error);
http::Response validator_session_error();
http::Response validator_presence_error();
http::Response validator_capability_error();

// --- request records ---

struct ValidatorEnrollmentCandidateRequest {
  std::string public_key;
  std::optional<std::string> display_label;
  static std::expected<ValidatorEnrollmentCandidateRequest, std::string> from_json(const nlohmann::json& j);
};

struct ValidatorConfirmRequest {
  std::string nonce;
  std::string signature;
  static std::expected<ValidatorConfirmRequest, std::string> from_json(const nlohmann::json& j);
};

struct ValidatorDecisionChallengeRequest {
  std::string decision;
  static std::expected<ValidatorDecisionChallengeRequest, std::string> from_json(const nlohmann::json& j);
};

struct ValidatorDecisionConfirmRequest {
  std::string decision;
  std::string nonce;
  std::string signature;
  static std::expected<ValidatorDecisionConfirmRequest, std::string> from_json(const nlohmann::json& j);
};

struct ValidatorLifecycleChallengeRequest {
  std::string action;
  std::optional<std::string> candidate_public_key;
  std::optional<std::string> display_label;
  static std::expected<ValidatorLifecycleChallengeRequest, std::string> from_json(const nlohmann::json& j);
};

struct ValidatorLifecycleConfirmRequest {
  std::string action;
  std::optional<std::string> candidate_public_key;
  std::optional<std::string> display_label;
  std::string nonce;
  std::string signature;
  static std::expected<ValidatorLifecycleConfirmRequest, std::string> from_json(const nlohmann::json& j);
};

// --- enrollment browser routes ---

http::Response validator_enrollment_bootstrap_handler(AppState& state,
                                                      const request_security::RequestSecurityContext& context,
                                                      std::string_view bootstrap_secret,
                                                      const http::Headers& headers);
http::Response validator_enrollment_page_handler(AppState& state, const http::Headers& headers);
http::Response validator_enrollment_status_handler(AppState& state, const http::Headers& headers);
http::Response validator_enrollment_candidate_handler(AppState& state, const http::Headers& headers,
                                                      const ValidatorEnrollmentCandidateRequest& body);

// --- presence ---

http::Response validator_challenge_handler(AppState& state);
http::Response validator_confirm_handler(AppState& state, const ValidatorConfirmRequest& body);

// --- pending decisions ---

http::Response validator_pending_list_handler(AppState& state, const http::Headers& headers);
http::Response validator_decision_challenge_handler(AppState& state, std::string_view pending_id,
                                                    const http::Headers& headers,
                                                    const ValidatorDecisionChallengeRequest& body);
http::Response validator_decision_confirm_handler(AppState& state, std::string_view pending_id,
                                                  const http::Headers& headers,
                                                  const ValidatorDecisionConfirmRequest& body);

// --- lifecycle, direct road ---

http::Response validator_lifecycle_challenge_handler(AppState& state, const http::Headers& headers,
                                                     const ValidatorLifecycleChallengeRequest& body);
http::Response validator_lifecycle_confirm_handler(AppState& state, const http::Headers& headers,
                                                   const ValidatorLifecycleConfirmRequest& body);

// --- lifecycle approvals ---

http::Response validator_lifecycle_pending_handler(AppState& state, const http::Headers& headers);
http::Response validator_lifecycle_approve_handler(AppState& state, const http::Headers& headers,
                                                   const nlohmann::json& body);
http::Response validator_lifecycle_confirm_approval_handler(AppState& state, const http::Headers& headers,
                                                            const nlohmann::json& body);

}  // namespace virelant::direct_access
