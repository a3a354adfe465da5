#pragma once
// Why a process or listener is not accepted as the agent. The order is
// fixed: the status payload and the broker read the same list.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace virelant::discovery {

enum class ListenerFailure : std::uint8_t {
  ExpectedBinaryUnavailable,
  ProcessGenerationUnavailable,
  ProcessEnumerationFailed,
  ExpectedProcessMissing,
  ProcessOwnerMismatch,
  DiskSignatureUnverified,
  RunningCodeUnavailable,
  RunningSignatureUnverified,
  ProcessIdentityChanged,
  TargetMissing,
  TargetInvalid,
  SocketInspectionFailed,
  SocketNotReady,
  SocketOwnerMismatch,
  HttpClientUnavailable,
  HttpUnreachable,
  HttpNotReady,
  HttpStatusRejected,
  HttpAgentMarkerMismatch,
  HttpPidMismatch,
  VerificationTimedOut,
  LifecycleChanged,
};

inline constexpr std::size_t kListenerFailureCount = 22;

// "expected_binary_unavailable" ...: process lists and status payloads.
std::string_view json_name(ListenerFailure failure);
// "ExpectedBinaryUnavailable" ...: inside user-facing texts, in brackets.
std::string_view display_name(ListenerFailure failure);
std::optional<ListenerFailure> listener_failure_from_json(std::string_view name);

// The status payload's `url_verified` word for a failed verification:
// "unreachable" for the four reasons that mean the agent is not there yet,
// else "identity_unverified".
std::string_view url_verified_text(ListenerFailure failure);
// True for those four reasons, the only ones a readiness check retries.
bool is_not_ready_yet(ListenerFailure failure);

}  // namespace virelant::discovery
