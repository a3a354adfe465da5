// The six credential operations and the rotation of the connection package.
#include "server/core/app_state.hpp"
#include "server/core/pairing_code.hpp"
#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/credential_socket.hpp"
#include "server/direct_access/services.hpp"
#include "server/direct_access/validator_operations.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access::credential {
namespace {

using direct_access::ActivationOutcome, direct_access::DirectAccessServices, direct_access::StartedEnrollment,
    direct_access::kEnrollmentUnavailableCode, direct_access::kEnrollmentUnavailableText,
    direct_access::kLifecycleRequestRequiredCode, direct_access::kReplacementUnavailableCode,
    direct_access::kReplacementUnavailableText, direct_access::activate_verified_with_validator,
    direct_access::rotate_entrance, direct_access::services_of, direct_access::start_replacement_enrollment,
    direct_access::start_validator_enrollment;

// In these constants the first text becomes the reply's code and the second its message, as
// CredentialResponse::error lays them out.
constexpr CredentialError kValidatorRequired{"validator_required",
                                             "Set up a Trusted Validator before enabling Direct Access."};
constexpr CredentialError kActivationUnavailable{"activation_unavailable",
                                                 "The Virelant Agent could not enable Direct Access."};
constexpr CredentialError kPairingNotRequired{"pairing_not_required",
                                              "Pairing is not required for the current Agent lifecycle."};
constexpr CredentialError kRotationUnavailable{
    "rotation_unavailable", "Direct Access connection-package rotation is not currently available."};
constexpr CredentialError kRotationIncomplete{
    "rotation_incomplete", "Direct Access connection-package rotation could not be completed."};
constexpr CredentialError kEnrollmentUnavailable{kEnrollmentUnavailableCode, kEnrollmentUnavailableText};
constexpr CredentialError kEnrollmentClaimed{
    "enrollment_claimed", "Validator enrollment can no longer be recovered automatically."};
constexpr CredentialError kLifecycleRequestRequired{
    kLifecycleRequestRequiredCode, "A lifecycle request ID is required for replacement enrollment."};
constexpr CredentialError kReplacementUnavailable{kReplacementUnavailableCode, kReplacementUnavailableText};

// Shared by first and replacement enrollment, so both give the client the same status and the same
// three fields. The URL is moved out of the argument, which is taken by value for that reason.
CredentialResponse enrollment_started(StartedEnrollment started) {
  CredentialResponse response;
  response.status = "enrollment_started";
  response.add("enrollment_url", std::move(started.enrollment_url))
      .add("enrollment_id", started.enrollment_id)
      .add("expires_in", started.expires_in);
  return response;
}

// Translates the activation outcome into a reply. Cases that leave the switch by break share the
// activation_unavailable error, so a missing configuration and an internal failure look the same
// to the client.
CredentialResponse activate(DirectAccessServices& services) {
  auto outcome = activate_verified_with_validator(*services.config, *services.validator);
  using Kind = ActivationOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Activated: {
      // An activation that brings no credential has no link to hand out, so it is answered as a
      // failure instead of a success with an empty field.
      if (!outcome.credential) break;
      CredentialResponse response;
      response.status = "direct_access_activated";
      // The credential is consumed here: it is cast to an rvalue and must not be used after this
      // call.
      response.add("secure_link", std::move(*outcome.credential).into_secure_link());
      return response;
    }
    case Kind::AlreadyActive: {
      CredentialResponse response;
      response.status = "direct_access_already_active";
      return response;
    }
    case Kind::ValidatorRequired:
      return CredentialResponse::error(kValidatorRequired);
    case Kind::NotConfigured:
    case Kind::Failed:
      break;
  }
  return CredentialResponse::error(kActivationUnavailable);
}

}  // namespace

// Rotates in two steps, the entrance first and the pairing code second, and returns both new
// secrets as a pair of link and code. Unavailable means the first step gave no link. Incomplete
// means the entrance had already been rotated when no pairing code could be had, so that link is
// not delivered and a further rotation is needed to obtain one.
std::expected<std::pair<base::ZeroizingString, base::ZeroizingString>, RotationFailure>
rotate_connection_package_credentials(AppState& state) {
  const auto services = services_of(state);
  if (!services) return std::unexpected(RotationFailure::Unavailable);
  // Steps under the configuration lock: live check, reboot intent dropped,
  // entrance-bound state revoked, new entrance secret.
  auto rotated = rotate_entrance(*services->config);
  // There are two layers to test: the call may fail, or it may succeed with nothing inside. Both
  // are reported as Unavailable.
  if (!rotated || !*rotated) return std::unexpected(RotationFailure::Unavailable);
  base::ZeroizingString link = std::move(**rotated);
  // The pairing lock only after the configuration lock was released.
  auto code = regenerate_pairing_code_if_required(state);
  if (!code) {
    // The link will not reach the caller, so its text is cleared here before the error is
    // returned.
    link.clear();
    return std::unexpected(RotationFailure::Incomplete);
  }
  return std::pair{std::move(link), base::ZeroizingString(std::move(*code))};
}

// Runs one operation and turns its result into a reply. The order of the branches matters: the two
// pairing operations come before the test for services, the lifecycle id is checked next, and the
// remaining operations may then rely on services being present.
CredentialResponse handle_operation(const CredentialRequest& request, AppState& state) {
  const auto services = services_of(state);
  const std::string_view op = request.operation;
  // Needs nothing from Direct Access, so a pairing code can be renewed even when services is
  // empty.
  if (op == "regenerate_pairing_code") {
    auto code = regenerate_pairing_code_if_required(state);
    if (!code) return CredentialResponse::error(kPairingNotRequired);
    CredentialResponse response;
    response.status = "pairing_regenerated";
    response.add("pairing_code", base::ZeroizingString(std::move(*code)));
    return response;
  }
  if (op == "rotate_connection_package") {
    auto rotated = rotate_connection_package_credentials(state);
    if (!rotated) {
      // The two failures keep separate codes because after Incomplete the old entrance has already
      // been replaced, while Unavailable reports that no new link was obtained.
      return CredentialResponse::error(rotated.error() == RotationFailure::Incomplete ? kRotationIncomplete
                                                                                      : kRotationUnavailable);
    }
    CredentialResponse response;
    response.status = "connection_package_rotated";
    response.add("secure_link", std::move(rotated->first)).add("pairing_code", std::move(rotated->second));
    return response;
  }
  // Checked ahead of services, so a request without an id gets this error whether or not Direct
  // Access is present. It also makes the dereference of lifecycle_request_id further down valid.
  if (op == "start_replacement_validator_enrollment" &&
      (!request.lifecycle_request_id || request.lifecycle_request_id->empty()))
    return CredentialResponse::error(kLifecycleRequestRequired);
  // Without services the remaining operations cannot run, and each gets the error code that
  // belongs to it; start_validator_enrollment takes the last return.
  if (!services) {
    if (op == "activate_direct_access") return CredentialResponse::error(kActivationUnavailable);
    if (op == "cancel_unclaimed_validator_enrollment") return CredentialResponse::error(kEnrollmentClaimed);
    if (op == "start_replacement_validator_enrollment")
      return CredentialResponse::error(kReplacementUnavailable);
    return CredentialResponse::error(kEnrollmentUnavailable);
  }
  if (op == "activate_direct_access") return activate(*services);
  if (op == "start_validator_enrollment") {
    auto started = start_validator_enrollment(*services);
    if (!started) return CredentialResponse::error(kEnrollmentUnavailable);
    return enrollment_started(std::move(*started));
  }
  if (op == "cancel_unclaimed_validator_enrollment") {
    // False from the enrollment means that nothing was cancelled, and the client is told that
    // automatic recovery is no longer possible.
    if (!services->enrollment->cancel_unclaimed()) return CredentialResponse::error(kEnrollmentClaimed);
    CredentialResponse response;
    response.status = "enrollment_start_recovered";
    return response;
  }
  if (op == "start_replacement_validator_enrollment") {
    auto started = start_replacement_enrollment(*services, state.target_id, *request.lifecycle_request_id);
    if (!started) return CredentialResponse::error(kReplacementUnavailable);
    return enrollment_started(std::move(*started));
  }
  // Requests arriving over the socket have already passed operation_allowed. A name added to that
  // list without a branch here would end at this line.
  return CredentialResponse::error(kUnknownOperation);
}

}  // namespace virelant::direct_access::credential
