/*
 * Gives each listener failure its two fixed spellings, turns the JSON spelling back into the
 * failure, and separates "not ready yet" from real rejections. Both name lookups index one table
 * by the enum's numeric value, and the reverse lookup searches that same table, so the two
 * directions agree.
 */
#include "shared/discovery/listener_failure.hpp"

namespace virelant::discovery {
namespace {

struct Names {
  std::string_view json;
  std::string_view display;
};

// Row order must follow the enum: TargetMissing has value 9, so its names stand in the tenth row.
// A moved or inserted enumerator needs the same change here.
constexpr std::array<Names, kListenerFailureCount> kNames{{
    {"expected_binary_unavailable", "ExpectedBinaryUnavailable"},
    {"process_generation_unavailable", "ProcessGenerationUnavailable"},
    {"process_enumeration_failed", "ProcessEnumerationFailed"},
    {"expected_process_missing", "ExpectedProcessMissing"},
    {"process_owner_mismatch", "ProcessOwnerMismatch"},
    {"disk_signature_unverified", "DiskSignatureUnverified"},
    {"running_code_unavailable", "RunningCodeUnavailable"},
    {"running_signature_unverified", "RunningSignatureUnverified"},
    {"process_identity_changed", "ProcessIdentityChanged"},
    {"target_missing", "TargetMissing"},
    {"target_invalid", "TargetInvalid"},
    {"socket_inspection_failed", "SocketInspectionFailed"},
    {"socket_not_ready", "SocketNotReady"},
    {"socket_owner_mismatch", "SocketOwnerMismatch"},
    {"http_client_unavailable", "HttpClientUnavailable"},
    {"http_unreachable", "HttpUnreachable"},
    {"http_not_ready", "HttpNotReady"},
    {"http_status_rejected", "HttpStatusRejected"},
    {"http_agent_marker_mismatch", "HttpAgentMarkerMismatch"},
    {"http_pid_mismatch", "HttpPidMismatch"},
    {"verification_timed_out", "VerificationTimedOut"},
    {"lifecycle_changed", "LifecycleChanged"},
}};

// Ties the count to the last enumerator, so adding one without raising the count stops the build.
// It does not compare the order of the rows.
static_assert(static_cast<std::size_t>(ListenerFailure::LifecycleChanged) + 1 == kListenerFailureCount);

}  // namespace

std::string_view json_name(ListenerFailure failure) {
  // at() throws std::out_of_range for a value outside the enum, where plain indexing would read
  // past the table.
  return kNames.at(static_cast<std::size_t>(failure)).json;
}

std::string_view display_name(ListenerFailure failure) {
  return kNames.at(static_cast<std::size_t>(failure)).display;
}

std::optional<ListenerFailure> listener_failure_from_json(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The match is exact, including case; an unknown name gives none.
    if (kNames[i].json == name) return static_cast<ListenerFailure>(i);
  }
  return std::nullopt;
}

bool is_not_ready_yet(ListenerFailure failure) {
  switch (failure) {
    case ListenerFailure::TargetMissing:
    case ListenerFailure::SocketNotReady:
    case ListenerFailure::HttpUnreachable:
    case ListenerFailure::HttpNotReady:
      return true;
    // A new failure lands here and counts as a rejection unless it is listed above.
    default:
      return false;
  }
}

std::string_view url_verified_text(ListenerFailure failure) {
  return is_not_ready_yet(failure) ? "unreachable" : "identity_unverified";
}

}  // namespace virelant::discovery
