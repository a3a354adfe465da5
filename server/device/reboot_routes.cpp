/*
 * Serves an Admin's restart request, and answers the reconnect redeem request with a refusal. A
 * restart passes ordered checks, claims the coordinator's single pending slot, runs the hooks,
 * announces itself and answers 202, while a spawned coroutine asks the helper. Once the slot is
 * claimed, an exit before the 202 must free it with clear_failed; afterwards dispatch_restart has
 * that duty through the failed event. Helper and hook calls go through run_task, whose result
 * tells a task that broke from a call that returned an error.
 */
#include "server/device/reboot_routes.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "server/core/app_state.hpp"
#include "server/core/request_security.hpp"
#include "server/core/sessions.hpp"
#include "server/device/device_http.hpp"
#include "server/device/reboot_coordinator.hpp"
#include "server/device/reboot_helper.hpp"
#include "server/http/extract.hpp"
#include "server/http/json_record.hpp"
#include "server/http/router.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/task.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::reboot {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;
using logging::log_error;
using logging::log_info;
using logging::log_warn;

using device::run_task;

http::Response no_store(http::Response response) {
  response.headers.set("cache-control", "no-store");
  return response;
}

// RequestFailed leaves the switch by break, so a value outside the enumerators ends in the same
// 502 answer. That is why the last line names RequestFailed and does not pass error on.
http::Response helper_error_response(HelperError error) {
  switch (error) {
    case HelperError::NotReady:
      return reboot_error_response(503, helper_error_code(error), "Remote Reboot helper is not ready");
    case HelperError::ApprovalRequired:
      return reboot_error_response(503, helper_error_code(error),
                                   "Remote Reboot helper requires local approval");
    case HelperError::Unavailable:
      return reboot_error_response(503, helper_error_code(error), "Remote Reboot helper is unavailable");
    case HelperError::PermissionDenied:
      return reboot_error_response(403, helper_error_code(error), "macOS denied the restart request");
    case HelperError::RequestFailed:
      break;
  }
  return reboot_error_response(502, helper_error_code(HelperError::RequestFailed),
                               "Remote Reboot request failed");
}

// The fallback is a static object without state, so the reference stays valid after the return.
// With real hooks it is valid only while state keeps them, so callers on another task hold a
// shared pointer to the state.
RestartHooks& hooks_of(AppState& state) {
  static NoRestartHooks none;
  return state.restart_hooks ? *state.restart_hooks : none;
}

bool session_is_admin(AppState& state, const std::string& token) {
  // Without a roster nobody counts as Admin, and the request ends in a 403.
  if (!state.roster) return false;
  return session::lock_roster(state)->is_admin(token);
}

// Sleeps, asks the helper to restart, and reports a failure to every Viewer.
boost::asio::awaitable<void> dispatch_restart(std::shared_ptr<AppState> state, std::string operation_id) {
  // Both parameters are taken by value because this coroutine outlives the request that spawned
  // it; references would dangle across the sleep.
  const std::shared_ptr<RebootCoordinator> coordinator = state->reboot_coordinator;
  // Gives the 202 answer time to leave; without the delay the machine could go down first.
  co_await async::sleep_for(coordinator->dispatch_delay());

  const std::shared_ptr<RebootHelper> helper = state->reboot_helper;
  // Captures the helper by shared pointer, so it stays alive during the call even if the state is
  // given another one meanwhile.
  auto restart = [helper]() -> HelperResult {
    if (!helper) return std::unexpected(HelperError::Unavailable);
    return helper->restart_machine();
  };
  // The result has two layers: the outer one says whether the task ran to its end, the inner one
  // what the helper answered.
  const auto result = co_await run_task(std::move(restart));
  const bool failure = !result;

  if (result && *result) {
    // A failed confirmation is only logged, since the helper has already accepted the restart. The
    // pending operation is left set on this path, so later requests get 409.
    if (auto confirmed = hooks_of(*state).confirm_dispatch(operation_id); !confirmed) {
      log_error("Reboot dispatch confirmation could not be persisted");
    }
    log_info("Privileged restart initiation accepted", {{"operation_id", operation_id}});
    co_return;
  }
  // A broken task has no HelperError of its own and counts as RequestFailed. The order of the test
  // matters: result->error() may be read only when result holds a value.
  const HelperError error = failure ? HelperError::RequestFailed : result->error();
  // Clears the pending slot and builds the event in one call. No event means this operation was no
  // longer the pending one, so nothing is broadcast and another operation's slot stays untouched.
  const auto event = system_restart_failed_event(*coordinator, operation_id, error);
  if (!event) {
    log_warn(failure ? "Ignoring stale privileged restart task failure"
                     : "Ignoring stale privileged restart failure",
             {{"operation_id", operation_id}});
    co_return;
  }
  if (failure) {
    log_error("Privileged restart task failed; pending state cleared",
              {{"operation_id", operation_id}, {"helper_result", std::string(helper_error_name(error))}});
  } else {
    log_error("Privileged restart initiation failed; pending state cleared",
              {{"operation_id", operation_id}, {"helper_result", std::string(helper_error_name(error))}});
  }
  session::broadcast_raw(*state, *event);
}

}  // namespace

std::expected<SystemRebootRequest, std::string> SystemRebootRequest::parse(std::string_view body) {
  // Tested before parsing, because empty text is not valid JSON.
  if (body.empty()) return SystemRebootRequest{};
  // The strict reader refuses a repeated key.
  auto value = base::parse_json_strict(body);
  if (!value) return std::unexpected(value.error().message);
  if (value->is_array()) {
    if (value->empty()) return SystemRebootRequest{};
    // "[true]" asks for reconnect; "[1]" and "[true,false]" fall through to the error. The type is
    // tested first because get<bool> throws on anything else.
    if (value->size() == 1 && (*value)[0].is_boolean()) return SystemRebootRequest{(*value)[0].get<bool>()};
    return std::unexpected(std::string("expected an array of at most one boolean"));
  }
  // Everything that is not an array arrives here, bare values such as true included; those are
  // refused through f.ok().
  http::JsonFields f(*value, "SystemRebootRequest");
  f.deny_unknown({"reconnect"});
  auto reconnect = f.optional<bool>("reconnect");
  if (!f.ok()) return std::unexpected(f.error());
  return SystemRebootRequest{reconnect.value_or(false)};
}

std::expected<ReconnectRedeemRequest, std::string> ReconnectRedeemRequest::from_json(
    const nlohmann::json& j) {
  // Array elements are taken by position as operation_id, target_id and ticket. The loop checks
  // their types first, since get<std::string> throws on a value that is not a string.
  if (j.is_array()) {
    if (j.size() != 3)
      return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected 3 elements");
    for (const auto& item : j) {
      if (!item.is_string()) {
        return std::unexpected("invalid type: " + http::describe_json_value(item) + ", expected a string");
      }
    }
    return ReconnectRedeemRequest{j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>()};
  }
  http::JsonFields f(j, "ReconnectRedeemRequest");
  f.deny_unknown({"operation_id", "target_id", "ticket"});
  auto operation_id = f.required<std::string>("operation_id");
  auto target_id = f.required<std::string>("target_id");
  auto ticket = f.required<std::string>("ticket");
  // Must stay ahead of the dereferences below, because a missing or mistyped key leaves no text to
  // move out.
  if (!f.ok()) return std::unexpected(f.error());
  return ReconnectRedeemRequest{std::move(*operation_id), std::move(*target_id), std::move(*ticket)};
}

http::Response reboot_error_response(std::uint16_t status, std::string_view code, std::string_view message) {
  const nlohmann::json body = {{"code", code}, {"error", message}};
  return http::Response::json_text(status, body.dump());
}

http::Response f08_deferred_response() {
  return no_store(reboot_error_response(403, "F08_DEFERRED",
                                        "Automatic reboot and reconnect is unavailable in this release"));
}

// headers is a reference, so it has to live until the awaitable has run; the mounted route awaits
// it at once. state and body belong to the coroutine.
Awaitable system_reboot_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                                std::string body) {
  // 1. Body.
  const auto request = SystemRebootRequest::parse(body);
  // The parser's own message is dropped, so every malformed body gets the same fixed text.
  if (!request) co_return reboot_error_response(400, "REBOOT_INVALID_REQUEST", "Malformed restart request");

  // 2. Session.
  auto session = virelant::authenticated_session(headers, *state);
  // An empty token counts as no session, so it never becomes a key in the coordinator's map.
  if (!session || session->empty()) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         "Remote Reboot denied: unauthenticated request");
    co_return reboot_error_response(401, "REBOOT_NOT_AUTHORIZED", "Authentication required");
  }
  const std::string token = std::move(*session);

  // 3. Admin only.
  if (!session_is_admin(*state, token)) {
    logging::client_line(session_cause(token), logging::Level::Warn,
                         "Remote Reboot denied: session is not Admin");
    co_return reboot_error_response(403, "REBOOT_NOT_AUTHORIZED", "Only the Admin may request Remote Reboot");
  }

  // 4. Automatic reconnect is switched off.
  if (request->reconnect) co_return f08_deferred_response();

  // 5. Helper status.
  const std::shared_ptr<RebootHelper> helper = state->reboot_helper;
  // The status call blocks, so it runs as a task that holds its own reference to the helper.
  auto ask_status = [helper]() -> HelperResult {
    if (!helper) return std::unexpected(HelperError::Unavailable);
    return helper->status();
  };
  const auto status = co_await run_task(std::move(ask_status));
  // A status task that broke reads as Unavailable, unlike a broken restart task, which is reported
  // as RequestFailed.
  if (!status) co_return helper_error_response(HelperError::Unavailable);
  if (!*status) co_return helper_error_response(status->error());

  // 6. One pending restart; one request per session every 30 seconds.
  const std::shared_ptr<RebootCoordinator> coordinator = state->reboot_coordinator;
  // Comes after the helper check, so a helper that is not ready costs the session neither the
  // pending slot nor its 30 seconds. From here on, a return that leaves the slot set would make
  // later requests end in 409.
  auto begun = coordinator->begin(token);
  if (!begun) {
    if (begun.error() == RebootCoordinator::Refusal::AlreadyPending) {
      co_return reboot_error_response(409, "REBOOT_ALREADY_PENDING", "A restart is already pending");
    }
    co_return reboot_error_response(429, "REBOOT_RATE_LIMITED", "Remote Reboot was requested too recently");
  }
  const std::string operation_id = std::move(*begun);

  // 7. Privacy Screen must reach off.
  log_info("Privacy Screen disable requested before reboot", {{"operation_id", operation_id}});
  std::shared_ptr<AppState> hooks_owner = state;
  auto privacy_off = [hooks_owner] { return hooks_of(*hooks_owner).privacy_screen_off(); };
  const auto privacy = co_await run_task(std::move(privacy_off));
  if (!privacy) {
    // Frees the slot but not the session's timestamp: after this 503 the same session gets 429
    // until 30 seconds have passed since begin.
    coordinator->clear_failed(operation_id);
    log_error("Remote Reboot stopped because Privacy Screen cleanup task failed",
              {{"operation_id", operation_id}, {"error", logging::quote(privacy.error())}});
    co_return reboot_error_response(503, "PRIVACY_SCREEN_DISABLE_FAILED",
                                    "Privacy Screen could not be disabled before restart");
  }
  // Both tests are needed: the disable can report no error while the state is still "disabling".
  if (privacy->error || privacy->state != "off") {
    coordinator->clear_failed(operation_id);
    log_error("Remote Reboot stopped because Privacy Screen did not reach Off",
              {{"operation_id", operation_id},
               {"state", privacy->state},
               {"error", privacy->error ? logging::quote(*privacy->error) : std::string("none")}});
    co_return reboot_error_response(503, "PRIVACY_SCREEN_DISABLE_FAILED",
                                    "Privacy Screen could not be disabled before restart");
  }

  // 8. Block Target Input off, best effort.
  auto input_off = [hooks_owner] { return hooks_of(*hooks_owner).input_block_off(); };
  // Neither kind of failure returns or frees the slot; it is logged and the restart goes on.
  const auto unblocked = co_await run_task(std::move(input_off));
  if (!unblocked) {
    log_warn("Input block cleanup task failed before reboot",
             {{"operation_id", operation_id}, {"error", logging::quote(unblocked.error())}});
  } else if (!*unblocked) {
    log_warn("Input block best-effort disable before reboot failed (fail-open on process exit)",
             {{"operation_id", operation_id}, {"error", logging::quote(unblocked->error())}});
  }

  // 9-11.
  log_info("Remote Reboot accepted by Admin", {{"operation_id", operation_id}});
  // Sent before the dispatch is spawned, so Viewers get system_restarting ahead of a possible
  // system_restart_failed with the same id.
  session::broadcast_raw(*state, system_restarting_event(operation_id));
  auto executor = co_await boost::asio::this_coro::executor;
  // The coroutine gets its own copies of state and id, because this handler's locals are gone once
  // it has answered.
  auto dispatch = [state, operation_id] { return dispatch_restart(state, operation_id); };
  async::spawn(executor, std::move(dispatch), "reboot-dispatch");

  // 12.
  const nlohmann::json accepted = {{"operation_id", operation_id}, {"status", "accepted"}};
  co_return no_store(http::Response::json_text(202, accepted.dump()));
}

http::Response reconnect_redeem_handler(const AppState& /*state*/,
                                        const request_security::RequestSecurityContext& security,
                                        const http::Headers& /*headers*/,
                                        const ReconnectRedeemRequest& /*request*/) {
  using request_security::RequestAuthority;
  // Neither answer redeems a ticket; this only picks the refusal. One of the two listed
  // authorities or an authorized entrance leads to 401, everything else to the deferred 403.
  const bool direct_access = security.authority == RequestAuthority::ActiveEndpoint ||
                             security.authority == RequestAuthority::InactiveEnrollmentEndpoint ||
                             security.entrance.authorized;
  if (direct_access) {
    return no_store(reboot_error_response(401, "RECONNECT_TICKET_INVALID", "Reconnect ticket is invalid"));
  }
  return f08_deferred_response();
}

void mount_reboot_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  router.post("/system/reboot", [state](http::Request& req) -> Awaitable {
    // Read raw and passed on unparsed, so the handler can accept an empty body and refuse a bad
    // one with its own 400. The redeem route below leaves that to json_body.
    auto body = co_await http::raw_body(req);
    if (!body) co_return std::move(body.error());
    co_return co_await system_reboot_handler(state, req.headers(), std::move(*body));
  });
  router.post(
      "/api/reboot/reconnect/redeem",
      [state](http::Request& req) -> Awaitable {
        auto security = http::extension<request_security::RequestSecurityContext>(req);
        if (!security) co_return std::move(security.error());
        auto body = co_await http::json_body<ReconnectRedeemRequest>(req);
        if (!body) co_return std::move(body.error());
        co_return reconnect_redeem_handler(*state, **security, req.headers(), *body);
      },
      http::RouteOptions{kRedeemBodyLimit});
}

}  // namespace virelant::device::reboot
