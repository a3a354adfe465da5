#pragma once
// The routes that turn the six-digit code into a session and report on both:
// POST /api/pair, GET /api/pair-status, POST /api/pair/regenerate (Admin
// only), GET /api/session/status. Requests that came in through the public
// Direct Access endpoint are handed to the direct-access variants instead.
#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/direct_access_gate.hpp"
#include "server/core/pairing_code.hpp"
#include "server/core/request_security.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant {

struct AppState;

struct PairRequest {
  std::string code;  // other keys are ignored

  static std::expected<PairRequest, std::string> from_json(const nlohmann::json& j);
};

struct PairResponse {
  std::string session_token;
  std::uint64_t ttl_seconds = 0;

  nlohmann::ordered_json to_json() const;
};

struct PairStatusResponse {
  bool active = false;
  std::string status;  // "available", "used", "expired", "blocked"
  int code_length = 6;
  std::uint32_t remaining_attempts = 0;
  std::uint64_t expires_in_seconds = 0;
  bool direct_access = false;

  nlohmann::ordered_json to_json() const;
};

struct SessionStatusResponse {
  bool valid = true;
  std::uint64_t expires_in_seconds = 0;
  std::uint64_t idle_ttl_seconds = 0;
  std::uint64_t absolute_ttl_seconds = 0;

  nlohmann::ordered_json to_json() const;
};

using PairingClock = PairingCodeState::Clock;

// POST /api/pair, once the body has been read as a PairRequest.
http::Response pair_handler(AppState& state, const request_security::RequestSecurityContext& context,
                            const PairRequest& request, PairingClock::time_point now = PairingClock::now());

// GET /api/pair-status.
http::Response pair_status_handler(AppState& state, const request_security::RequestSecurityContext& context,
                                   PairingClock::time_point now = PairingClock::now());

// The pairing status of an entrance-authorized browser; run by the
// direct-access configuration under its lock with the attempts its client
// has left.
http::Response pair_status_direct_access(AppState& state, const DirectAccessGate::AttemptsLeft& attempts,
                                         PairingClock::time_point now = PairingClock::now());

// POST /api/pair/regenerate.
http::Response pair_regenerate_handler(AppState& state, const http::Headers& headers);

// GET /api/session/status.
http::Response session_status_handler(AppState& state, const http::Headers& headers,
                                      PairingClock::time_point now = PairingClock::now());

// The info-level "Direct Access runtime diagnostic" event of the Viewer
// status routes, counted at the caller's place for `cause`.
void trace_post_redeem_request(logging::Cause cause, logging::Words route, bool direct_access,
                               bool effective_auth_required, bool session_validation_succeeded,
                               std::uint16_t http_status,
                               const std::source_location& site = std::source_location::current());

// The body limit of the pairing and session routes.
inline constexpr std::uint64_t kPairingBodyLimit = 4 * 1024;

// Mounts GET /api/status, POST /api/pair, GET /api/pair-status,
// GET /api/session/status and POST /api/pair/regenerate, in that order; all
// but the first with kPairingBodyLimit.
void mount_pairing_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace virelant
