// The thirteen bridge operations and the answers they give.
#include "server/core/app_state.hpp"
#include "server/core/pairing_code.hpp"
#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/desktop_bridge.hpp"
#include "server/direct_access/services.hpp"
#include "server/direct_access/store_file.hpp"
#include "server/direct_access/validator_operations.hpp"
#include "shared/base/secret.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access::desktop_bridge {
namespace {

using direct_access::Allowed, direct_access::DirectAccessConfigState, direct_access::DirectAccessServices,
    direct_access::EnrollmentStatus, direct_access::LifecycleAction, direct_access::LifecycleApprovalError,
    direct_access::LifecycleCancelResult, direct_access::LookupFailed, direct_access::ProbeChallenge,
    direct_access::ProbeClientSettings, direct_access::ProbeHttp, direct_access::ProbeIdentity,
    direct_access::ProbeIdentityStore, direct_access::ProbeOutcomeKind,
    direct_access::ReplacementCancelResult, direct_access::ReplacementCommitRefusal,
    direct_access::SystemResolver, direct_access::VerifiedDirectAccessConfig,
    direct_access::kLifecycleAlreadyPendingText, direct_access::build_probe_url,
    direct_access::cancel_lifecycle_and_cleanup, direct_access::cancel_validator_replacement,
    direct_access::cleanup_expired_lifecycle_enrollment, direct_access::clear_staged,
    direct_access::commit_replacement_enrollment, direct_access::confirm_validator_enrollment,
    direct_access::deactivate_for, direct_access::decision_user_text, direct_access::evaluate_with_resolver,
    direct_access::lifecycle_action_name, direct_access::lifecycle_start_context,
    direct_access::lifecycle_status_name, direct_access::make_curl_probe_http,
    direct_access::run_probe_with_challenge, direct_access::services_of, direct_access::stage_candidate,
    direct_access::store_verified_inactive_initial, direct_access::unix_now_secs;
using Op = DesktopOperation;
using logging::log_info;
using logging::log_warn;

// Used both for a missing or badly sized id and for one the enrollment service does not accept, so
// the desktop gets the same text either way.
constexpr std::string_view kBridgeEnrollmentUnavailable = "Enrollment is unavailable.";
constexpr std::string_view kLifecycleUnavailable = "Lifecycle request is unavailable.";
constexpr std::string_view kCommitInProgress =
    "The lifecycle commit is already in progress and cannot be cancelled.";
constexpr std::string_view kCouldNotComplete = "The Virelant Agent could not complete endpoint verification.";
constexpr std::string_view kNotReady = "The Virelant Agent is not ready to verify Direct Access endpoints.";

// Every answer in this namespace is built here, which echoes the request's own id so that the
// desktop can match the answer to what it asked.
DesktopResponse answer(const DesktopRequest& request, std::string_view kind,
                       nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
  return DesktopResponse{request.request_id, std::string(kind), std::move(fields)};
}

// Gives the kind "error". This differs from a "verification" answer whose status is "error", so
// the desktop has to look at both places.
DesktopResponse error(const DesktopRequest& request, std::string_view message) {
  nlohmann::ordered_json fields;
  fields["message"] = message;
  return answer(request, "error", std::move(fields));
}

// `canonical_endpoint` is written in each verification answer and is null unless the caller passes
// one, which only the verified case does.
DesktopResponse verification(const DesktopRequest& request, std::string_view status, std::string_view message,
                             const std::optional<std::string>& canonical_endpoint = std::nullopt) {
  nlohmann::ordered_json fields;
  fields["status"] = status;
  fields["message"] = message;
  fields["canonical_endpoint"] = canonical_endpoint ? nlohmann::ordered_json(*canonical_endpoint) : nullptr;
  return answer(request, "verification", std::move(fields));
}

// The answer to every probe outcome but a verified target.
std::pair<std::string_view, std::string_view> probe_failure_answer(ProbeOutcomeKind kind) {
  using K = ProbeOutcomeKind;
  // There is no default case, so a compiler with switch warnings enabled can point out a kind
  // added later. A kind without a case would get the general answer at the end.
  switch (kind) {
    case K::ConnectionRefused:
    case K::ConnectionTimedOut:
    case K::ResolutionFailed:
    case K::ProbeTimedOut:
      // These outcomes say "unreachable" rather than "rejected", since a router without NAT
      // loopback can fail this check from inside the network while the address works from outside.
      return {
          "unreachable",
          "Could not verify this endpoint from this device. The address may still be reachable from outside "
          "your network, but Virelant could not confirm that it routes back to this device. Your network "
          "may not support NAT loopback or hairpin routing."};
    case K::TlsCertificateError:
    case K::TlsHandshakeError:
      return {"rejected", "Could not verify this endpoint's secure HTTPS connection from this device."};
    case K::HttpProtocolError:
    case K::UnexpectedRedirect:
    case K::NotVirelantTarget:
    case K::IncompatibleProtocol:
      return {
          "rejected",
          "Address reachable. This address does not point to this Virelant device. Configure this address "
          "so it routes to this computer, then verify again."};
    case K::TargetMismatch:
      return {"rejected",
              "Address reachable. Virelant detected. This endpoint belongs to a different Virelant "
              "installation."};
    case K::UnsupportedEdgePath:
      return {
          "rejected",
          "This endpoint reaches this Virelant device, but it does not use a supported Direct Access proxy "
          "path. Point your HTTPS reverse proxy to 127.0.0.1:26819 and try again."};
    case K::PolicyBlocked:
    case K::InvalidEndpoint:
      return {"rejected", "The endpoint does not meet Direct Access security requirements."};
    // The status is "error" because the trouble lies with the agent and says nothing about the
    // endpoint.
    case K::ProbeIdentityUnavailable:
      return {"error", kNotReady};
    // verify_endpoint handles this kind itself and does not call here for it; if it did arrive, it
    // would get the general error below.
    case K::VerifiedTarget:
      break;
  }
  return {"error", kCouldNotComplete};
}

// The probe identity, or the answer that ends the verification.
std::expected<ProbeIdentity, std::pair<std::string_view, std::string_view>>
ensure_probe_identity_for_verification(const DirectAccessServices& services) {
  // Both switches are checked before ensure_provisioned is called, so a session with either one
  // off never reaches the identity store. The error pair holds views of string literals and
  // constants, which stay valid after the return.
  if (!services.config->enabled())
    return std::unexpected(
        std::pair{std::string_view("error"),
                  std::string_view("Direct Access verification is not available in this Agent session.")});
  if (!services.probe->enabled()) return std::unexpected(std::pair{std::string_view("error"), kNotReady});
  auto identity = ProbeIdentityStore::ensure_provisioned(*services.probe);
  if (!identity) return std::unexpected(std::pair{std::string_view("error"), kCouldNotComplete});
  return std::move(*identity);
}

// Checks the input, obtains the probe identity, evaluates the address, stages it as a candidate,
// probes it and stores the result as verified but inactive. Problems with the request itself
// answer with kind "error"; from the identity step on, answers have kind "verification".
DesktopResponse verify_endpoint(const DesktopRequest& request, DirectAccessServices& services,
                                const VerificationTools& tools) {
  if (!request.endpoint) return error(request, "An endpoint is required for verification.");
  if (request.endpoint->size() > kMaxEndpointBytes)
    return error(request, "The endpoint request is too large to verify.");

  // Comes before the evaluation so that no name lookup is made when the agent could not probe
  // anyway.
  auto identity = ensure_probe_identity_for_verification(services);
  if (!identity) return verification(request, identity.error().first, identity.error().second);

  const auto evaluation = evaluate_with_resolver(*request.endpoint, *tools.resolver);
  // Tested before the general refusal, so that a name that did not resolve is reported as
  // "unreachable" and not as "rejected".
  if (std::holds_alternative<LookupFailed>(evaluation.decision))
    return verification(request, "unreachable", decision_user_text(evaluation.decision));
  // The endpoint is checked along with the decision because it is dereferenced just below.
  if (!std::holds_alternative<Allowed>(evaluation.decision) || !evaluation.endpoint)
    return verification(request, "rejected", decision_user_text(evaluation.decision));

  const auto& endpoint = *evaluation.endpoint;
  const std::string origin = endpoint.canonical_origin();
  // From here until the store call succeeds, a failure has to call clear_staged before returning,
  // or the failed candidate would stay staged. Both failure paths below do so; a new early return
  // must too.
  stage_candidate(*services.config, endpoint, identity->probe_id);
  log_info("Direct Access candidate verification started (endpoint=" + origin + ")");

  // Filled with fresh random bytes for each attempt, so an answer to an earlier challenge does not
  // fit this one.
  ProbeChallenge challenge{};
  base::random_bytes(challenge);
  auto settings = tools.settings;
  // The settings are copied because `tools` is const and shared between requests. The cap only
  // lowers the limit: 3000 ms stays 3000, while 20000 ms becomes 8000.
  settings.total_limit = std::min(settings.total_limit, std::chrono::milliseconds(8000));
  // Passes on the addresses found by the evaluation above, so the probe works from the same ones
  // the decision was based on. The call blocks the bridge thread until there is an outcome.
  const auto outcome =
      run_probe_with_challenge(build_probe_url(endpoint, identity->probe_id), endpoint, evaluation.addresses,
                               challenge, *identity, settings, *tools.http);
  if (outcome.kind != ProbeOutcomeKind::VerifiedTarget) {
    clear_staged(*services.config);
    log_warn("Direct Access candidate verification failed: " + std::string(outcome.summary()) +
             " (endpoint=" + origin + ")");
    const auto [status, message] = probe_failure_answer(outcome.kind);
    return verification(request, status, message);
  }

  VerifiedDirectAccessConfig verified;
  verified.probe_id = identity->probe_id;
  verified.endpoint = endpoint;
  // Taken after the probe has succeeded, so it records the time of success and not of the request.
  verified.verified_at = unix_now_secs();
  verified.selected_address = outcome.address;
  // `verified` is moved from here and must not be read afterwards.
  if (auto stored = store_verified_inactive_initial(*services.config, std::move(verified)); !stored) {
    clear_staged(*services.config);
    return verification(request, "error", kCouldNotComplete);
  }
  log_info("Direct Access endpoint verified and stored inactive");
  // Read back from the config so that the answer shows the endpoint actually stored. If no
  // verified config is found, the desktop is told of an error and not of a success.
  const auto stored = services.config->verified_config();
  if (!stored) return verification(request, "error", kCouldNotComplete);
  return verification(request, "verified", "Endpoint verified. This address routes to this Virelant device.",
                      stored->endpoint.canonical_origin());
}

DesktopResponse enrollment_answer(const DesktopRequest& request, const EnrollmentStatus& status) {
  return answer(request, "validator_enrollment", status.to_json());
}

// Shared by replacement and removal, which differ only in `action`. The target id and generation
// from the context go into the new request, so it is bound to the state seen at this moment.
DesktopResponse start_lifecycle(const DesktopRequest& request, AppState& state,
                                DirectAccessServices& services, LifecycleAction action) {
  const auto context = lifecycle_start_context(services, state.target_id);
  if (!context) return error(request, "Direct Access must be active with an enrolled Trusted Validator.");
  // Runs before start_request, so that expired leftovers are dealt with before a new request is
  // opened.
  cleanup_expired_lifecycle_enrollment(services);
  auto started = services.lifecycle->start_request(action, context->target_id, context->generation);
  if (!started) {
    // A conflict gets its own text because the desktop can act on it, by finishing or cancelling
    // the pending request; other failures share one general message.
    return error(request, started.error() == LifecycleApprovalError::Conflict
                              ? kLifecycleAlreadyPendingText
                              : std::string_view("The lifecycle request could not be started."));
  }
  nlohmann::ordered_json fields;
  // The id of the lifecycle request, not of this bridge request. It needs a name other than
  // `request_id`, or to_text would replace the echoed id with it. The desktop sends it back later
  // as `lifecycle_request_id`.
  fields["request_id_inner"] = *started;
  fields["action"] = lifecycle_action_name(action);
  return answer(request, "validator_lifecycle_started", std::move(fields));
}

// Picks the operation and turns its result into an answer. Expected failures come back as error
// answers, so the caller has a response to write in either case.
DesktopResponse dispatch(const DesktopRequest& request, AppState& state, DirectAccessServices& services,
                         const VerificationTools& tools) {
  // The three ids are checked once here, and a badly sized one becomes none. Each operation tests
  // only the ids it needs, so a 200-byte enrollment id does not stop a status request. The views
  // point into `request`, which outlives this call.
  const auto enrollment_id = valid_enrollment_id(request.enrollment_id);
  const auto lifecycle_id = valid_enrollment_id(request.lifecycle_request_id);
  const auto replacement_id = valid_enrollment_id(request.replacement_enrollment_id);
  switch (request.operation) {
    case Op::VerifyEndpoint:
      return verify_endpoint(request, services, tools);
    case Op::GetStatus:
      return answer(request, "status", status_snapshot(state));
    case Op::Activate:
      // Always refused here, whatever the request holds, because activation belongs to the
      // credential channel and not to a file.
      return error(request, "Direct Access activation requires the local credential channel.");
    case Op::Deactivate: {
      // The config is changed first. If that fails, the return leaves the runtime authority and
      // the pairing code as they were, so a failed disable does not take them away while Direct
      // Access stays on.
      if (!deactivate_for(*services.config, StopReason::ExplicitDisable))
        return error(request, "The Virelant Agent could not disable Direct Access.");
      services.validator_authority->clear_runtime_authority();
      clear_pairing_code_if_unneeded(state);
      // Taken after all the changes, so the desktop sees the resulting state without asking again.
      return answer(request, "status", status_snapshot(state));
    }
    case Op::GetValidatorEnrollmentStatus: {
      if (!enrollment_id) return error(request, kBridgeEnrollmentUnavailable);
      const auto status = services.enrollment->desktop_status(*enrollment_id);
      if (!status) return error(request, kBridgeEnrollmentUnavailable);
      return enrollment_answer(request, *status);
    }
    case Op::ConfirmValidatorEnrollment: {
      if (!enrollment_id) return error(request, kBridgeEnrollmentUnavailable);
      // Goes through the shared operation with all the services, whereas the status query above
      // asks the enrollment service alone.
      const auto status = confirm_validator_enrollment(services, *enrollment_id);
      if (!status) return error(request, "Validator enrollment could not be confirmed.");
      return enrollment_answer(request, *status);
    }
    case Op::CancelValidatorEnrollment:
      // The short circuit keeps cancel from being called without a valid id.
      if (!enrollment_id || !services.enrollment->cancel(*enrollment_id))
        return error(request, kBridgeEnrollmentUnavailable);
      return answer(request, "validator_enrollment_cancelled");
    case Op::StartValidatorReplacement:
      return start_lifecycle(request, state, services, LifecycleAction::Replace);
    case Op::StartValidatorRemoval:
      return start_lifecycle(request, state, services, LifecycleAction::Delete);
    case Op::GetValidatorLifecycleStatus: {
      if (!lifecycle_id) return error(request, kLifecycleUnavailable);
      // The lookup may find nothing even for a well-formed id, and that gets the same text as a
      // missing id.
      const auto view = services.lifecycle->get_status(*lifecycle_id);
      if (!view) return error(request, kLifecycleUnavailable);
      nlohmann::ordered_json fields;
      fields["request_id_inner"] = view->request_id;
      fields["action"] = lifecycle_action_name(view->action);
      fields["status"] = lifecycle_status_name(view->status);
      fields["expires_in"] = view->expires_in;
      return answer(request, "validator_lifecycle_status", std::move(fields));
    }
    case Op::CancelValidatorLifecycle: {
      if (!lifecycle_id) return error(request, kLifecycleUnavailable);
      // Unavailable leaves the inner switch and shares the return below it. A commit already under
      // way is told apart, since the desktop should then wait for its result and not retry the
      // cancel.
      switch (cancel_lifecycle_and_cleanup(services, *lifecycle_id)) {
        case LifecycleCancelResult::Cancelled:
          return answer(request, "validator_lifecycle_cancelled");
        case LifecycleCancelResult::CommitInProgress:
          return error(request, kCommitInProgress);
        case LifecycleCancelResult::Unavailable:
          break;
      }
      return error(request, kLifecycleUnavailable);
    }
    case Op::CommitReplacementEnrollment: {
      // Both ids are required. When both are missing, the replacement id is reported first.
      if (!replacement_id) return error(request, kBridgeEnrollmentUnavailable);
      if (!lifecycle_id) return error(request, "Lifecycle request ID is required for replacement commit.");
      auto committed =
          commit_replacement_enrollment(services, state.target_id, *lifecycle_id, *replacement_id);
      // Only a missing approval is named to the desktop; the other refusals share one general
      // text.
      if (!committed) {
        return error(request,
                     committed.error() == ReplacementCommitRefusal::NoApprovedRequest
                         ? std::string_view("No approved lifecycle request found for this replacement.")
                         : std::string_view("Replacement enrollment could not be confirmed."));
      }
      nlohmann::ordered_json fields;
      // On success the operation yields the id of the newly enrolled validator, which the answer
      // passes on.
      fields["validator_id"] = *committed;
      return answer(request, "replacement_enrolled", std::move(fields));
    }
    case Op::CancelReplacementEnrollment: {
      if (!lifecycle_id) return error(request, "Lifecycle request ID is required.");
      // Unlike the commit, this needs only the lifecycle id. The replacement id is passed on even
      // when it is none, and one that is empty or over 128 bytes arrives as none too.
      switch (cancel_validator_replacement(services, *lifecycle_id, replacement_id)) {
        case ReplacementCancelResult::Cancelled:
          return answer(request, "validator_lifecycle_cancelled");
        case ReplacementCancelResult::CommitInProgress:
          return error(request, kCommitInProgress);
        case ReplacementCancelResult::Mismatch:
          return error(request, "The replacement enrollment does not match this lifecycle request.");
        case ReplacementCancelResult::Failed:
          break;
      }
      return error(request, "Replacement enrollment could not be cancelled.");
    }
  }
  // Each named operation returns inside the switch, so this is reached only by a value outside the
  // enumerators. It also gives the function a return on every path.
  return error(request, kBridgeEnrollmentUnavailable);
}

}  // namespace

VerificationTools VerificationTools::system() {
  return VerificationTools{std::make_shared<SystemResolver>(),
                           std::shared_ptr<ProbeHttp>(make_curl_probe_http()), ProbeClientSettings{}};
}

// Without services the defaults stand, giving an answer with every flag false and the endpoint,
// time and security null. The keys are the same in each case, so the desktop need not test for
// missing ones.
nlohmann::ordered_json status_snapshot(const AppState& state) {
  // Holds copies of the config values, so the lock can be released before the JSON is built.
  struct ConfigView {
    bool configured = false;
    bool flagged_active = false;
    std::optional<std::string> origin;
    std::optional<std::uint64_t> verified_at;
    bool entrance_provisioned = false;
  };
  const auto services = services_of(state);
  ConfigView view;
  bool switched_on = false;
  bool entrance_stored = false;
  bool enrolled = false;
  bool online = false;
  if (services) {
    switched_on = services->config->enabled();
    // One lock covers all the config values, so they agree with each other. The entrance,
    // enrollment and online values are read afterwards, one by one, and may reflect a slightly
    // later moment.
    view = services->config->with_lock([](const DirectAccessConfigState::Inner& inner) {
      ConfigView v;
      // Without a verified endpoint the view keeps its defaults, even if the active flag is set.
      if (!inner.verified) return v;
      v.configured = true;
      v.flagged_active = inner.active;
      v.origin = inner.verified->endpoint.canonical_origin();
      v.verified_at = inner.verified->verified_at;
      v.entrance_provisioned = inner.verified->entrance_provisioned_at.has_value();
      return v;
    });
    entrance_stored = services->access->entrance.configured();
    enrolled = services->validator->identity_snapshot().has_value();
    online = services->validator_authority->validator_online();
  }
  nlohmann::ordered_json out;
  out["configured"] = view.configured;
  // Leaves out the session switch, which `active` below includes. With a verified endpoint flagged
  // active but the switch off, this is true and `active` is false, so the desktop can tell "asked
  // for" from "in effect".
  out["activation_requested"] = view.configured && view.flagged_active;
  out["active"] = switched_on && view.configured && view.flagged_active;
  out["canonical_endpoint"] = view.origin ? nlohmann::ordered_json(*view.origin) : nullptr;
  out["verified_at"] = view.verified_at ? nlohmann::ordered_json(*view.verified_at) : nullptr;
  if (view.origin) {
    out["connection_security"] = view.origin->starts_with("https://") ? "secure_https" : "private_http";
  } else {
    out["connection_security"] = nullptr;
  }
  // Needs both the provisioning time in the verified config and a configured entrance in the
  // access service; either one alone reports false.
  out["entrance_configured"] = view.configured && view.entrance_provisioned && entrance_stored;
  out["validator_enrolled"] = enrolled;
  // The two values come from separate reads, so this keeps the answer from showing a validator as
  // online but not enrolled.
  out["validator_online"] = enrolled && online;
  return out;
}

// Entry point for the bridge thread. It checks what holds for all operations, the id length and
// the presence of the services, so that dispatch can rely on both.
DesktopResponse handle_request(const DesktopRequest& request, AppState& state,
                               const VerificationTools& tools) {
  // An id of 128 bytes passes and one of 129 is refused before any operation runs. The refusal
  // still echoes the long id, whose size is bounded by the limit on the request file.
  if (request.request_id.size() > kMaxIdBytes) return error(request, "The Desktop request is too large.");
  const auto services = services_of(state);
  // The agent always builds its Direct Access state; without one only the
  // (unconfigured) status can be told, and nothing can be done.
  if (!services) {
    if (request.operation == Op::GetStatus) return answer(request, "status", status_snapshot(state));
    return error(request, kCouldNotComplete);
  }
  return dispatch(request, state, *services, tools);
}

}  // namespace virelant::direct_access::desktop_bridge
