/*
 * Turns plain Direct Access handler functions into HTTP routes. The with_* templates wrap a
 * handler in a coroutine that pulls what it needs out of the request, answers with the extractor's
 * own error response when that fails, and otherwise runs the handler through run_blocking and
 * returns its response. The mount functions pair URL patterns with these wrappers and set body
 * limits on most POST routes. Only mount_direct_access_routes is visible outside; it checks that
 * the services exist before it registers a route, and the two other mount functions run after that
 * check.
 */
#include "server/direct_access/routes.hpp"

#include "server/core/app_state.hpp"
#include "server/core/request_security.hpp"
#include "server/direct_access/entrance_routes.hpp"
#include "server/direct_access/services.hpp"
#include "server/direct_access/validator_routes.hpp"
#include "server/http/extract.hpp"
#include "shared/async/blocking_pool.hpp"

namespace virelant::direct_access {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;
using request_security::RequestSecurityContext;

// Every handler below runs on the blocking pool: they read and write the
// Direct Access stores (the entrance, probe, configuration and validator
// records), and a write or a removal there can wait on the disk.

// A route whose handler takes the state, the security context and one path
// parameter, and reads the headers.
template <class Fn>
http::Handler with_context_and_param(const std::shared_ptr<AppState>& state, std::string_view param, Fn fn) {
  // The parameter name is copied into a std::string because the handler runs long after the
  // mounting call, when the view passed in may no longer be valid. The captures live in the stored
  // closure rather than in the coroutine frame, so the closure has to outlive a running request.
  return [state, param = std::string(param), fn](http::Request& req) -> Awaitable {
    const auto context = http::extension<RequestSecurityContext>(req);
    if (!context) co_return std::move(context.error());
    const auto value = http::path_param(req, param);
    if (!value) co_return std::move(value.error());
    // Capturing by reference works because this coroutine stays suspended, with its locals alive,
    // until the job has produced the response. Starting the job without awaiting it would leave
    // these references dangling. The double dereference first unwraps the extraction result, then
    // follows the pointer inside it.
    auto job = [&] { return fn(*state, **context, *value, req); };
    co_return co_await async::run_blocking(std::move(job));
  };
}

// A route whose handler takes the state, the headers and a JSON record.
template <class Record, class Fn>
http::Handler with_record(const std::shared_ptr<AppState>& state, Fn fn) {
  return [state, fn](http::Request& req) -> Awaitable {
    // The body is awaited before the job is queued, so a slow upload does not occupy a
    // blocking-pool thread. A body that does not yield a Record is answered here and the handler
    // is not called.
    auto body = co_await http::json_body<Record>(req);
    if (!body) co_return std::move(body.error());
    auto job = [&] { return fn(*state, req.headers(), *body); };
    co_return co_await async::run_blocking(std::move(job));
  };
}

// The same with the pending id of the path read first.
template <class Record, class Fn>
http::Handler with_pending_id_and_record(const std::shared_ptr<AppState>& state, Fn fn) {
  return [state, fn](http::Request& req) -> Awaitable {
    const auto id = http::path_param(req, "pending_id");
    if (!id) co_return std::move(id.error());
    // The id gets its own string before the body is read, so the job does not depend on what the
    // request holds after that read.
    const std::string pending_id(*id);
    auto body = co_await http::json_body<Record>(req);
    if (!body) co_return std::move(body.error());
    auto job = [&] { return fn(*state, pending_id, req.headers(), *body); };
    co_return co_await async::run_blocking(std::move(job));
  };
}

// A route whose body is any JSON value.
template <class Fn>
http::Handler with_json_value(const std::shared_ptr<AppState>& state, Fn fn) {
  return [state, fn](http::Request& req) -> Awaitable {
    // No record type is applied here: the handler receives the parsed value and has to check its
    // shape itself.
    auto body = co_await http::json_value(req);
    if (!body) co_return std::move(body.error());
    auto job = [&] { return fn(*state, req.headers(), *body); };
    co_return co_await async::run_blocking(std::move(job));
  };
}

// Nothing is extracted that could fail, so the handler is reached on each call and decides alone,
// from the state and the headers, how to answer.
template <class Fn>
http::Handler with_headers(const std::shared_ptr<AppState>& state, Fn fn) {
  return [state, fn](http::Request& req) -> Awaitable {
    auto job = [&] { return fn(*state, req.headers()); };
    co_return co_await async::run_blocking(std::move(job));
  };
}

// The name given to the wrapper must equal the one after the colon in the pattern. It is looked up
// per request, so a mismatch compiles and mounts but shows up only when the route is called.
void mount_entrance_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  router.get("/c/:secret", with_context_and_param(state, "secret",
                                                  [](AppState& s, const RequestSecurityContext& c,
                                                     std::string_view secret, http::Request& req) {
                                                    // This handler gets the request path next to the
                                                    // secret; the two pending routes below pass the
                                                    // headers instead.
                                                    return entrance_handler(s, c, secret, req.path());
                                                  }));
  router.get("/api/direct-access/pending/:pending_id",
             with_context_and_param(
                 state, "pending_id",
                 [](AppState& s, const RequestSecurityContext& c, std::string_view id, http::Request& req) {
                   return pending_status_handler(s, c, id, req.headers());
                 }));
  router.post("/api/direct-access/pending/:pending_id/redeem",
              with_context_and_param(
                  state, "pending_id",
                  [](AppState& s, const RequestSecurityContext& c, std::string_view id, http::Request& req) {
                    // The wrapper does not read the body: only the id, the security context and
                    // the headers reach the handler, although the route carries a body limit.
                    return pending_redeem_handler(s, c, id, req.headers());
                  }),
              http::RouteOptions{kRedeemBodyLimit});
}

// The wrapper is chosen by the handler's signature: a secret in the path together with the
// security context, headers alone, a typed record, a pending id plus record, or free JSON. A
// handler whose parameters change may therefore need another wrapper.
void mount_validator_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  // Enrollment browser.
  router.get(
      "/validator/enroll/:bootstrap_secret",
      with_context_and_param(
          state, "bootstrap_secret",
          [](AppState& s, const RequestSecurityContext& c, std::string_view secret, http::Request& req) {
            return validator_enrollment_bootstrap_handler(s, c, secret, req.headers());
          }));
  router.get("/validator/enroll", with_headers(state, validator_enrollment_page_handler));
  router.get("/api/validator/enrollment", with_headers(state, validator_enrollment_status_handler));
  router.post("/api/validator/enrollment/candidate",
              with_record<ValidatorEnrollmentCandidateRequest>(state, validator_enrollment_candidate_handler),
              http::RouteOptions{kEnrollmentCandidateBodyLimit});
  // Presence.
  router.post("/api/validator/presence/challenge", [state](http::Request&) -> Awaitable {
    // Written out by hand because the handler takes only the state, which none of the wrappers
    // offers. The request itself is ignored.
    auto job = [&] { return validator_challenge_handler(*state); };
    co_return co_await async::run_blocking(std::move(job));
  });
  router.post(
      "/api/validator/presence/confirm",
      with_record<ValidatorConfirmRequest>(
          state, [](AppState& s, const http::Headers&,
                    const ValidatorConfirmRequest& body) { return validator_confirm_handler(s, body); }),
      http::RouteOptions{kValidatorConfirmBodyLimit});
  // Pending decisions.
  router.get("/api/validator/pending", with_headers(state, validator_pending_list_handler));
  router.post("/api/validator/pending/:pending_id/decision/challenge",
              with_pending_id_and_record<ValidatorDecisionChallengeRequest>(
                  state, validator_decision_challenge_handler),
              http::RouteOptions{kDecisionChallengeBodyLimit});
  // Shares its body limit with the presence confirmation above, so changing that constant affects
  // both routes, while the decision challenge has a limit of its own.
  router.post(
      "/api/validator/pending/:pending_id/decision",
      with_pending_id_and_record<ValidatorDecisionConfirmRequest>(state, validator_decision_confirm_handler),
      http::RouteOptions{kValidatorConfirmBodyLimit});
  // Lifecycle.
  router.post("/api/validator/lifecycle/challenge",
              with_record<ValidatorLifecycleChallengeRequest>(state, validator_lifecycle_challenge_handler),
              http::RouteOptions{kLifecycleBodyLimit});
  // The four lifecycle POST routes use one body limit, which has to leave room for the largest of
  // their bodies.
  router.post("/api/validator/lifecycle/confirm",
              with_record<ValidatorLifecycleConfirmRequest>(state, validator_lifecycle_confirm_handler),
              http::RouteOptions{kLifecycleBodyLimit});
  router.get("/api/validator/lifecycle/pending", with_headers(state, validator_lifecycle_pending_handler));
  router.post("/api/validator/lifecycle/approve", with_json_value(state, validator_lifecycle_approve_handler),
              http::RouteOptions{kLifecycleBodyLimit});
  router.post("/api/validator/lifecycle/confirm-approval",
              with_json_value(state, validator_lifecycle_confirm_approval_handler),
              http::RouteOptions{kLifecycleBodyLimit});
}

}  // namespace

void mount_direct_access_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  // Checked once, at mounting time. Services placed in the state afterwards would not bring these
  // routes into the table.
  const auto services = services_of(*state);
  if (!services) return;
  router.post(
      "/p/:probe_id",
      [probe = services->probe](http::Request& req) -> boost::asio::awaitable<http::Response> {
        // The context and the id are settled before the body is awaited, so a request lacking
        // either is answered without reading its payload.
        const auto context = http::extension<request_security::RequestSecurityContext>(req);
        if (!context) co_return std::move(context.error());
        const auto id = http::path_param(req, "probe_id");
        if (!id) co_return std::move(id.error());
        const std::string probe_id(*id);
        auto body = co_await http::raw_body(req);
        if (!body) co_return std::move(body.error());
        // The handler works on the captured probe state, not on the AppState. The shared pointer
        // in the closure keeps that state alive as long as the route exists, and the body is
        // passed on unparsed.
        auto job = [&] { return probe_handler(*probe, **context, probe_id, *body); };
        co_return co_await async::run_blocking(std::move(job));
      },
      http::RouteOptions{kProbeBodyLimit});
  mount_entrance_routes(router, state);
  mount_validator_routes(router, state);
}

}  // namespace virelant::direct_access
