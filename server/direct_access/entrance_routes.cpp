/*
 * Turns entrance and pending-pairing requests into HTTP answers. A good secret gets a token in a
 * cookie and a redirect to the viewer; the two pending handlers then need the entrance binding
 * from the request's security context, together with a pending token from a header. Both run their
 * work through pending_operation with that binding. Each refusal ends in the same generic failure,
 * and the specific cause, where one is recorded, goes to the log or diagnostics instead.
 */
#include "server/direct_access/entrance_routes.hpp"

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/core/request_security.hpp"
#include "server/core/runtime_diagnostic.hpp"
#include "server/direct_access/services.hpp"
#include "server/direct_access/store_file.hpp"
#include "shared/base/secret.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

// Answers built here carry pending state or a session token, so caches are told not to keep them.
http::Response no_store_json(std::string body) {
  auto answer = http::Response::json_text(200, std::move(body));
  answer.headers.set("cache-control", "no-store");
  return answer;
}

// Repackages the binding's configuration id as the Uuid the pending store takes as its generation.
base::Uuid generation_of(const EntranceBinding& binding) {
  base::Uuid id;
  id.bytes = binding.configuration_id;
  return id;
}

}  // namespace

// Status 303 makes the browser follow with a GET. The no-referrer policy keeps the entrance
// address, which contains the secret, from being passed on to the next page.
http::Response cookie_redirect(std::string_view location, std::string_view cookie_name,
                               std::string_view token, std::uint64_t max_age, bool secure) {
  http::Response answer = http::Response::text(303, "");
  // Drops whatever headers the text response came with, so the answer has just the ones added
  // below; that is why content-type is set again at the end.
  answer.headers.clear();
  answer.headers.add("location", std::string(location));
  answer.headers.add("cache-control", "no-store");
  answer.headers.add("pragma", "no-cache");
  answer.headers.add("referrer-policy", "no-referrer");
  base::ZeroizingString cookie(std::string(cookie_name) + "=" + std::string(token) +
                               "; HttpOnly; SameSite=Lax; Path=/; Max-Age=" + std::to_string(max_age) +
                               (secure ? "; Secure" : ""));
  answer.headers.add("set-cookie", std::string(cookie.view()));
  answer.headers.add("content-type", "text/plain; charset=utf-8");
  return answer;
}

// A missing header and one with bytes outside visible ASCII or tab both give no value, so callers
// handle them alike.
std::optional<std::string> visible_header(const http::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value || !http::is_visible_ascii_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

// The secret is checked before a token is issued, so a failed attempt cannot push a live token out
// of the full store.
http::Response entrance_handler(AppState& state, const request_security::RequestSecurityContext& context,
                                std::string_view secret, std::string_view uri_path) {
  // Computed first because the log lines below include the path, and the raw one would write the
  // secret to the log. An empty path is logged as "/".
  const std::string redacted = redact_entrance_path(uri_path.empty() ? "/" : uri_path);
  const auto services = services_of(state);
  if (!services || !services->access->enabled()) return entrance_generic_failure();
  if (!services->config->live()) return entrance_generic_failure();
  if (!services->access->entrance.verify_secret(secret)) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, "entrance rejected",
                         "Direct Access entrance attempt rejected (path=" + redacted + ")");
    return entrance_generic_failure();
  }
  const auto token = services->access->authorizations.issue();
  if (!token) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, "entrance store full",
                         "Direct Access entrance authorization store full (path=" + redacted + ")");
    return entrance_generic_failure();
  }
  logging::client_line(logging::Cause::unpaired(), logging::Level::Info, "entrance authorized",
                       "Direct Access entrance authorized (path=" + redacted + ")");
  // The cookie's Max-Age is the store's own token lifetime, 600 seconds, so browser and server
  // drop the token at about the same time. Secure is added only for HTTPS, since browsers may
  // refuse or withhold such a cookie over plain http.
  return cookie_redirect("/viewer", kEntranceCookieName, *token, EntranceAuthorizationStore::kLifetimeSecs,
                         context.https);
}

http::Response pending_status_handler(AppState& state,
                                      const request_security::RequestSecurityContext& context,
                                      std::string_view pending_id, const http::Headers& headers) {
  const auto services = services_of(state);
  // Without a binding there is no token digest or generation to match the pending entry against.
  if (!services || !context.entrance.binding) return entrance_generic_failure();
  const auto token = visible_header(headers, kPendingTokenHeader);
  if (!token) return entrance_generic_failure();
  const auto& binding = *context.entrance.binding;
  // The lambda captures by reference and works on the `inner` it is handed, which
  // pending_operation supplies.
  const auto status = services->pending_operation(binding, [&](DirectAccessConfigState::Inner& inner) {
    return inner.pending.status(pending_id, *token, binding.token_digest, generation_of(binding),
                                PendingClock::now());
  });
  // Two layers can be empty: the outer one when pending_operation gives no result, the inner one
  // when the pending store has no status for these credentials.
  if (!status || !*status) return entrance_generic_failure();
  if ((*status)->status == "approved") runtime_diagnostic(logging::Level::Info, "da_pending_status_approved");
  return no_store_json((*status)->to_json().dump());
}

// Exchanges an approved pending entry for a session token. Needs the same binding and header as
// the status handler, and reports progress through fixed diagnostic names that contain neither
// token nor id.
http::Response pending_redeem_handler(AppState& state,
                                      const request_security::RequestSecurityContext& context,
                                      std::string_view pending_id, const http::Headers& headers) {
  runtime_diagnostic(logging::Level::Info, "da_redeem_request_received");
  // Keeps the diagnostic and the generic answer together, so each early return below records its
  // rejection.
  const auto rejected = [] {
    runtime_diagnostic(logging::Level::Warn, "da_redeem_rejected");
    return entrance_generic_failure();
  };
  const auto services = services_of(state);
  if (!services || !context.entrance.binding) return rejected();
  const auto token = visible_header(headers, kPendingTokenHeader);
  if (!token) return rejected();
  const auto& binding = *context.entrance.binding;
  auto outcome = services->pending_operation(binding, [&](DirectAccessConfigState::Inner& inner) {
    return inner.pending.redeem_approved(pending_id, *token, binding.token_digest, generation_of(binding),
                                         PendingClock::now(), state, services->access->authorizations);
  });
  if (!outcome || outcome->kind == RedeemOutcome::Kind::Rejected) return rejected();
  // The client's address is remembered only when the session is new. A repeated redeem gets a
  // session token in the same form of answer but does not record the address again.
  if (outcome->kind == RedeemOutcome::Kind::Created) {
    remember_session_address(state, pre_auth_scope(context), context.client_address);
    runtime_diagnostic(logging::Level::Info, "da_redeem_created_session");
  } else {
    runtime_diagnostic(logging::Level::Info, "da_redeem_replayed_session");
  }
  // ttl_seconds is the server's idle session lifetime, not the time left on the entrance token.
  const nlohmann::ordered_json body{{"session_token", outcome->session_token},
                                    {"ttl_seconds", state.idle_session_lifetime_secs}};
  return no_store_json(body.dump());
}

}  // namespace virelant::direct_access
