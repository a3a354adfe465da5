/*
 * Answers the HTTP requests that turn a pairing code into a session and report on both.
 * mount_pairing_routes ties each path to a handler, which takes the request's security context or
 * its bearer token and gives back a finished response. The pairing and pair-status handlers part
 * early: an authorized entrance is served through the direct-access gate, and otherwise only the
 * agent's own host reaches the local pairing state. That state is shared between requests and is
 * read and changed here under its mutex, while sessions have a mutex of their own. Times are
 * computed from one "now" per request, so the parts of an answer agree.
 */
#include "server/core/pairing_api.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "server/core/app_state.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/core/runtime_diagnostic.hpp"
#include "server/core/sessions.hpp"
#include "server/core/status_api.hpp"
#include "server/http/extract.hpp"
#include "server/http/json_record.hpp"
#include "shared/base/secret.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

using request_security::RequestAuthority;
using request_security::RequestSecurityContext;

constexpr logging::Words kSessionStatusRoute = "/api/session/status";

// ordered_json keeps the keys in the order they were written, so the text of an answer is stable.
http::Response json_answer(std::uint16_t status, const nlohmann::ordered_json& body) {
  return http::Response::json_text(status, body.dump());
}

http::Response error_answer(std::uint16_t status, std::string_view sentence) {
  return json_answer(status, nlohmann::ordered_json{{"error", sentence}});
}

// Answers that carry or concern a pairing secret stay out of caches and
// referrers.
http::Response secret_policy(http::Response response) {
  response.headers.set("cache-control", "no-store");
  response.headers.set("pragma", "no-cache");
  response.headers.set("referrer-policy", "no-referrer");
  return response;
}

// Rounds down, so 1.9 seconds give 1. An end already past gives 0; cast to unsigned, a negative
// difference would become a huge number.
std::uint64_t whole_secs_until(std::chrono::steady_clock::time_point end,
                               std::chrono::steady_clock::time_point now) {
  if (end <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(end - now).count());
}

// Gives 0 both for a code without a maximum age and for one that has run out, so the number alone
// doesn't tell them apart; the status does. A "now" before the creation time counts as age 0. With
// a maximum of 300 and an age of 299.5 seconds, the age is cut to 299 and the answer is 1.
std::uint64_t expires_in_seconds(const PairingCodeState& pairing, PairingClock::time_point now) {
  if (pairing.max_age_secs == 0) return 0;
  const auto age = now > pairing.created_at
                       ? std::chrono::duration_cast<std::chrono::seconds>(now - pairing.created_at).count()
                       : 0;
  const auto age_secs = static_cast<std::uint64_t>(age);
  // The comparison comes first because the subtraction is unsigned and would wrap around for an
  // older code.
  return age_secs >= pairing.max_age_secs ? 0 : pairing.max_age_secs - age_secs;
}

http::Response pair_status_answer(std::string status, std::uint32_t remaining, std::uint64_t expires_in,
                                  bool direct_access) {
  PairStatusResponse r;
  // Derived from the status so that the two can't contradict each other. It has to be read before
  // the next line moves the string away.
  r.active = status == "available";
  r.status = std::move(status);
  r.remaining_attempts = remaining;
  r.expires_in_seconds = expires_in;
  r.direct_access = direct_access;
  return json_answer(200, r.to_json());
}

const DirectAccessGate& gate_of(const AppState& state) {
  static const InactiveDirectAccessGate inactive;
  if (state.direct_access) return *state.direct_access;
  return inactive;
}

// Tries a code against the local pairing state. The order of checks matters: lockout, expiry and
// earlier use are settled before the codes are compared, so a request refused for one of those
// isn't counted as a failed attempt. The mutex is held from the first check to the point where the
// outcome is recorded, so two requests can't both redeem one code.
http::Response local_pair(AppState& state, const PairRequest& request, PairingClock::time_point now) {
  if (!state.mode_requires_pairing) return secret_policy(error_answer(400, "Pairing not required"));

  std::unique_lock lock(state.pairing.mutex);
  PairingCodeState& pairing = state.pairing.state;

  if (pairing.lockout_until) {
    if (now < *pairing.lockout_until) {
      // Rounded down, hence the extra second in the answer: with 4.3 seconds left this is 4 and
      // the client is told 5, so it doesn't come back too early.
      const auto left =
          std::chrono::duration_cast<std::chrono::seconds>(*pairing.lockout_until - now).count();
      logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, "Pairing rejected: rate-limited",
                           "Pairing rejected: rate-limited for " + std::to_string(left) + " more seconds");
      return secret_policy(error_answer(429, "Too many failed attempts. Please wait " +
                                                 std::to_string(left + 1) + " second(s) and try again."));
    }
    // The lockout is over, so the count starts afresh. With the old count kept, the attempts
    // before the lockout would still weigh on the next one.
    pairing.lockout_until.reset();
    pairing.failed_attempts = 0;
  }
  if (pairing.expired(now)) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, "Pairing rejected: code expired");
    return secret_policy(
        error_answer(410, "Pairing code has expired. Check the host computer for a new code."));
  }
  if (pairing.used) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         "Pairing rejected: code already used (single-use)");
    return secret_policy(
        error_answer(410, "Pairing code has already been used. Check the host computer for a new code."));
  }

  // An empty current code (nothing to pair with) never matches.
  if (!pairing.code.empty() && base::constant_time_equal(request.code, pairing.code)) {
    // Marked before the lock is released: a second request with the same code then finds it used
    // and gets 410.
    pairing.used = true;
    // The session is made without the pairing mutex, so other pairing requests don't wait for it
    // and the two mutexes aren't nested here.
    lock.unlock();
    const CreatedSession session = create_session_from_pairing(state);
    return secret_policy(json_answer(200, PairResponse{session.token, session.ttl_seconds}.to_json()));
  }

  // Changes the counters, so remaining_attempts() has to be read after it. With two attempts left
  // afterwards the client reads "2 attempt(s) remaining."; at none, or once locked, it reads the
  // waiting time instead.
  const bool locked = pairing.record_failed_attempt(now);
  const std::uint32_t remaining = pairing.remaining_attempts();
  const std::string text =
      locked || remaining == 0
          ? "Invalid pairing code. Too many attempts \xE2\x80\x94 please wait " +
                std::to_string(pairing.lockout_secs) + " seconds."
          : "Invalid pairing code. " + std::to_string(remaining) + " attempt(s) remaining.";
  // The log gets the submitted code in masked form. The counters are still read under the lock,
  // which is why it is released only after this line.
  logging::account_line(logging::Cause::unpaired(), logging::Level::Warn, "Pairing attempt failed",
                        "Pairing attempt failed for code " + mask_pairing_code(request.code) + " (" +
                            std::to_string(pairing.failed_attempts) + " of " +
                            std::to_string(pairing.max_attempts) + ")");
  lock.unlock();
  return secret_policy(error_answer(401, text));
}

}  // namespace

// The field reader collects the error, so "code" may be dereferenced only after ok() has been
// checked.
std::expected<PairRequest, std::string> PairRequest::from_json(const nlohmann::json& j) {
  http::JsonFields f(j, "PairRequest");
  auto code = f.required<std::string>("code");
  if (!f.ok()) return std::unexpected(f.error());
  return PairRequest{std::move(*code)};
}

nlohmann::ordered_json PairResponse::to_json() const {
  return {{"session_token", session_token}, {"ttl_seconds", ttl_seconds}};
}

// The JSON names are camelCase, unlike the members. They are what clients read, so renaming a
// member mustn't change them.
nlohmann::ordered_json PairStatusResponse::to_json() const {
  return {{"active", active},
          {"status", status},
          {"codeLength", code_length},
          {"remainingAttempts", remaining_attempts},
          {"expiresInSeconds", expires_in_seconds},
          {"directAccess", direct_access}};
}

nlohmann::ordered_json SessionStatusResponse::to_json() const {
  return {{"valid", valid},
          {"expiresInSeconds", expires_in_seconds},
          {"idleTtlSeconds", idle_ttl_seconds},
          {"absoluteTtlSeconds", absolute_ttl_seconds}};
}

// Chooses between the direct-access gate and local pairing. A missing binding, a gate without an
// answer and a request from another authority all end in the same generic failure, so the reply
// doesn't tell the client which it was.
http::Response pair_handler(AppState& state, const RequestSecurityContext& context,
                            const PairRequest& request, PairingClock::time_point now) {
  if (context.entrance.authorized) {
    std::optional<http::Response> answer;
    if (context.entrance.binding) {
      answer =
          gate_of(state).pending_pair(state, *context.entrance.binding, context.client_address, request.code);
    }
    return answer ? std::move(*answer) : entrance_generic_failure();
  }
  if (context.authority != RequestAuthority::AgentHost) return entrance_generic_failure();
  auto answer = local_pair(state, request, now);
  // The address is remembered only once a session exists. local_pair has released the pairing
  // mutex by then.
  if (answer.status == 200) remember_session_address(state, pre_auth_scope(context), context.client_address);
  return answer;
}

http::Response pair_status_handler(AppState& state, const RequestSecurityContext& context,
                                   PairingClock::time_point now) {
  if (context.entrance.authorized) {
    std::optional<http::Response> answer;
    if (context.entrance.binding) {
      // The gate is given a callback that builds the status from the attempts it supplies. The
      // callback holds the state by reference, so it must run before this handler returns.
      answer =
          gate_of(state).pending_pair_status(state, *context.entrance.binding, context.client_address,
                                             [&state, now](const DirectAccessGate::AttemptsLeft& attempts) {
                                               return pair_status_direct_access(state, attempts, now);
                                             });
    }
    return answer ? std::move(*answer) : entrance_generic_failure();
  }
  if (context.authority != RequestAuthority::AgentHost) return entrance_generic_failure();

  std::lock_guard lock(state.pairing.mutex);
  PairingCodeState& pairing = state.pairing.state;
  // Done before anything is read, so the status and the attempts left reflect a lockout that has
  // just ended. It also means that a status request may change the state and needs the lock as a
  // writer does.
  pairing.clear_expired_lockout(now);
  // The first matching state wins. A code that is both expired and locked out is shown as
  // "expired" here, whereas an attempt to pair with it is answered with the lockout, which
  // local_pair checks first.
  std::string status = pairing.expired(now)       ? "expired"
                       : pairing.used             ? "used"
                       : !pairing.locked_out(now) ? "available"
                                                  : "blocked";
  return pair_status_answer(std::move(status), pairing.remaining_attempts(), expires_in_seconds(pairing, now),
                            false);
}

// The direct-access form of the status. Attempts come from the caller's counter and not from the
// shared pairing state, so a lockout of local pairing doesn't show up here as "blocked".
http::Response pair_status_direct_access(AppState& state, const DirectAccessGate::AttemptsLeft& attempts,
                                         PairingClock::time_point now) {
  // A code made here is not announced: the owner reads it from the desktop.
  ensure_pairing_code_present(state.mode_requires_pairing, true, state.pairing);
  // Taken only after the call above, which is handed the whole pairing object together with its
  // mutex.
  std::lock_guard lock(state.pairing.mutex);
  const PairingCodeState& pairing = state.pairing.state;
  // Without a counter the result is 0, so the status becomes "blocked" rather than "available".
  // The counter is called with the pairing mutex held and therefore mustn't lock it itself.
  const std::uint32_t remaining = attempts ? attempts() : 0;
  std::string status = pairing.expired(now) ? "expired"
                       : pairing.used       ? "used"
                       : remaining > 0      ? "available"
                                            : "blocked";
  auto answer = pair_status_answer(std::move(status), remaining, expires_in_seconds(pairing, now), true);
  answer.headers.set("cache-control", "no-store");
  return answer;
}

// Checks in the order 400, 401, 403: whether a code has any use, whether the session is valid, and
// whether it belongs to an admin. The token must have passed validation before the roster is asked
// about it.
http::Response pair_regenerate_handler(AppState& state, const http::Headers& headers) {
  if (!state.mode_requires_pairing && !direct_access_configuration_active(state)) {
    return secret_policy(error_answer(400, "Pairing not required"));
  }
  const std::string token = bearer_token(headers);
  if (!validate_session(token, state)) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         "Pairing regenerate rejected: unauthorized");
    return secret_policy(error_answer(401, "Unauthorized"));
  }
  // Without a roster nobody can be shown to be an admin, so the request is refused.
  if (!state.live_roster || !state.live_roster->is_admin(token)) {
    logging::client_line(session_cause(token), logging::Level::Warn,
                         "Pairing regenerate rejected: not admin");
    return secret_policy(error_answer(403, "Only Admin can regenerate the pairing code."));
  }
  // Read again: the direct-access configuration may have changed meanwhile.
  const auto code = regenerate_pairing_code(state.mode_requires_pairing,
                                            direct_access_configuration_active(state), state.pairing);
  if (!code) return secret_policy(error_answer(400, "Pairing not required"));

  // The log line uses the mask; the full code goes only into the answer to the admin.
  const std::string mask = mask_pairing_code(*code);
  logging::client_line(session_cause(token), logging::Level::Info, "Pairing code regenerated by admin",
                       "Pairing code regenerated by admin: " + mask);
  // A generic object: keys in ascending order.
  const nlohmann::json body = {{"code", *code},
                               {"mask", mask},
                               {"message", "Pairing code regenerated. Previous code is now invalid."},
                               {"success", true}};
  return secret_policy(http::Response::json_text(200, body.dump()));
}

// Reports how long the caller's session has left. The route takes any request and rests on the
// bearer token alone; direct access is looked up just for the trace.
http::Response session_status_handler(AppState& state, const http::Headers& headers,
                                      PairingClock::time_point now) {
  const bool direct_access = entrance_authorized(state, headers);
  const bool effective_auth_required = direct_access || state.mode_requires_pairing;
  const std::string token = bearer_token(headers);
  if (!validate_session(token, state, now)) {
    trace_post_redeem_request(logging::Cause::unpaired(), kSessionStatusRoute, direct_access,
                              effective_auth_required, false, 401);
    return error_answer(401, "Session expired, revoked, or invalid");
  }
  std::uint64_t remaining = 0;
  {
    // validate_session has already returned, so another request may have removed the session in
    // between. It is therefore looked up again, and if it has gone the remaining time stays 0.
    std::lock_guard lock(state.sessions.mutex);
    const auto it = state.sessions.sessions.find(token);
    if (it != state.sessions.sessions.end()) remaining = whole_secs_until(it->second.expires_at, now);
  }
  trace_post_redeem_request(session_cause(token), kSessionStatusRoute, direct_access, effective_auth_required,
                            true, 200);
  // "valid" is always true at this point, since an invalid session was answered with 401 above.
  const SessionStatusResponse body{true, remaining, state.idle_session_lifetime_secs,
                                   state.absolute_session_lifetime_secs};
  return json_answer(200, body.to_json());
}

void trace_post_redeem_request(logging::Cause cause, logging::Words route, bool direct_access,
                               bool effective_auth_required, bool session_validation_succeeded,
                               std::uint16_t http_status, const std::source_location& site) {
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // Written on every status request: counted per route, caller and how the
  // request came in.
  static constexpr logging::Words kWays[2][2] = {{"free", "free, authenticated"},
                                                 {"direct access", "direct access, authenticated"}};
  // The bools serve as indices 0 and 1: no direct access but authentication required picks "free,
  // authenticated". Flags and the status number are passed bare, while text values are quoted.
  logging::client_line(cause, logging::Level::Info, {route, kWays[direct_access][effective_auth_required]},
                       kRuntimeDiagnostic,
                       {{"event", logging::quote("da_post_redeem_request")},
                        {"route", logging::quote(route.view())},
                        {"direct_access", flag(direct_access)},
                        {"effective_auth_required", flag(effective_auth_required)},
                        {"session_validation_succeeded", flag(session_validation_succeeded)},
                        {"http_status", std::to_string(http_status)}},
                       site);
}

// Each handler captures its own copy of the shared pointer, so the state lives at least as long as
// the routes, including across a suspended coroutine.
void mount_pairing_routes(http::Router& router, std::shared_ptr<AppState> state) {
  using Awaitable = boost::asio::awaitable<http::Response>;
  // Reachable before any session: a pairing body is a few dozen bytes.
  const http::RouteOptions small{.body_limit = kPairingBodyLimit};

  // The request's security context must have been attached before a handler runs; if it is absent,
  // the error response goes out instead.
  router.get("/api/status", [state](http::Request& req) -> Awaitable {
    const auto context = http::extension<RequestSecurityContext>(req);
    if (!context) co_return std::move(context.error());
    co_return co_await status_dispatch(*state, **context, host_system_programs());
  });
  router.post(
      "/api/pair",
      [state](http::Request& req) -> Awaitable {
        // The body is read first: a malformed one is refused before any branching.
        auto body = co_await http::json_body<PairRequest>(req);
        if (!body) co_return std::move(body.error());
        const auto context = http::extension<RequestSecurityContext>(req);
        if (!context) co_return std::move(context.error());
        // No time is passed, so the declaration's default for "now" applies; a caller that needs a
        // fixed time can give one.
        co_return pair_handler(*state, **context, *body);
      },
      small);
  router.get(
      "/api/pair-status",
      [state](http::Request& req) -> Awaitable {
        const auto context = http::extension<RequestSecurityContext>(req);
        if (!context) co_return std::move(context.error());
        co_return pair_status_handler(*state, **context);
      },
      small);
  // Needs no security context: the session is found from the headers, as in the regenerate route
  // below.
  router.get(
      "/api/session/status",
      [state](http::Request& req) -> Awaitable { co_return session_status_handler(*state, req.headers()); },
      small);
  router.post(
      "/api/pair/regenerate",
      [state](http::Request& req) -> Awaitable { co_return pair_regenerate_handler(*state, req.headers()); },
      small);
}

}  // namespace virelant
