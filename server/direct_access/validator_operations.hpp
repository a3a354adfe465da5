#pragma once
// Trusted Validator changes that span the enrollment ceremony, the lifecycle
// approvals, the validator store and the Direct Access configuration: the
// credential operations that start enrollments, the desktop steps that
// confirm, commit and cancel them, and the commit of an approved removal.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/services.hpp"

namespace virelant::direct_access {

// Credential-socket refusals of the two enrollment starts.
inline constexpr std::string_view kEnrollmentUnavailableCode = "enrollment_unavailable";
inline constexpr std::string_view kEnrollmentUnavailableText =
    "Validator enrollment is not currently available.";
inline constexpr std::string_view kReplacementUnavailableCode = "replacement_enrollment_unavailable";
inline constexpr std::string_view kReplacementUnavailableText =
    "Replacement enrollment is not currently available. The lifecycle request may not be approved.";
inline constexpr std::string_view kLifecycleRequestRequiredCode = "lifecycle_request_required";
// Bridge answer to a second lifecycle start.
inline constexpr std::string_view kLifecycleAlreadyPendingText = "A lifecycle request is already pending.";

// A first enrollment, against the verified endpoint that is not yet active.
std::optional<StartedEnrollment> start_validator_enrollment(DirectAccessServices& services);
// A replacement enrollment bound to an approved replace request.
std::optional<StartedEnrollment> start_replacement_enrollment(DirectAccessServices& services,
                                                              std::string_view target_id,
                                                              std::string_view request_id);

struct LifecycleStartContext {
  std::string target_id;
  std::string generation;
};

enum class ReplacementCommitRefusal { NoApprovedRequest, NotConfirmed };
enum class LifecycleCancelResult { Cancelled, CommitInProgress, Unavailable };
enum class ReplacementCancelResult { Cancelled, CommitInProgress, Mismatch, Failed };

std::optional<EnrollmentStatus> confirm_validator_enrollment(DirectAccessServices& services,
                                                             std::string_view enrollment_id);
// The new validator id.
std::expected<std::string, ReplacementCommitRefusal> commit_replacement_enrollment(
    DirectAccessServices& services, std::string_view target_id, std::string_view request_id,
    std::string_view enrollment_id);
std::optional<LifecycleStartContext> lifecycle_start_context(DirectAccessServices& services,
                                                             std::string_view target_id);
void cleanup_expired_lifecycle_enrollment(DirectAccessServices& services);
LifecycleCancelResult cancel_lifecycle_and_cleanup(DirectAccessServices& services,
                                                   std::string_view request_id);
ReplacementCancelResult cancel_validator_replacement(DirectAccessServices& services,
                                                     std::string_view request_id,
                                                     std::optional<std::string_view> enrollment_id);

// After an approved removal: begin the commit, remove the validator under
// the request's bindings, and mark the request committed or failed.
LifecycleCommitOutcome commit_approved_removal(DirectAccessServices& services, std::string_view request_id);

}  // namespace virelant::direct_access
