#pragma once
// The desktop's end of the agent's Direct Access file bridge: one request
// file written atomically into the per-user folder, one answer file read
// back. The bridge carries no secret. An answer counts only when it carries
// this exchange's own request id, and is read only from a per-user folder
// that is a real folder of this user without group or other write, as a
// regular file of this user (never through a link), at most 64 KiB.
// One exchange at a time per process (BRIDGE_LOCK, held through the polling).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

inline constexpr std::string_view kBridgeRequestName = "direct-access-desktop-request.json";
inline constexpr std::string_view kBridgeResponseName = "direct-access-desktop-response.json";
inline constexpr std::size_t kMaxBridgeAnswerBytes = 64 * 1024;

inline constexpr std::string_view kBridgeNoContact = "The Desktop app could not contact the Virelant Agent.";
inline constexpr std::string_view kBridgeNoResponse =
    "The Virelant Agent did not respond to the Direct Access request.";
inline constexpr std::string_view kBridgeInvalidResponse = "The Virelant Agent returned an invalid response.";

// What a command asks of the agent; absent fields are left out of the file.
struct BridgeRequest {
  std::string operation;
  std::optional<std::string> endpoint;
  std::optional<std::string> enrollment_id;
  std::optional<std::string> lifecycle_request_id;
  std::optional<std::string> replacement_enrollment_id;
  // For an operation that changes something on the agent: passed once the
  // bridge is this exchange's, right before the request is written. Only
  // the operations that read go without one.
  std::optional<CommitPoint> commit;
};

// The bridge operations that change nothing on the agent.
bool bridge_operation_reads(std::string_view operation);

// The request file's object: request_id, operation, then the given fields.
nlohmann::ordered_json desktop_request_json(std::string_view request_id, const BridgeRequest& request);

// "<pid>-<ns since the epoch>-<REQUEST_SEQUENCE>".
std::string next_request_id();

// The answer kinds. Texts are passed on unchanged.
struct VerificationResponse {
  std::string status;
  std::string message;
  std::optional<std::string> canonical_endpoint;
  nlohmann::ordered_json to_json() const;  // status, message, canonical_endpoint
};

struct DirectAccessStatus {
  bool configured = false;
  bool activation_requested = false;
  bool active = false;
  std::optional<std::string> canonical_endpoint;
  std::optional<std::uint64_t> verified_at;
  std::optional<std::string> connection_security;
  bool entrance_configured = false;
  bool validator_enrolled = false;
  bool validator_online = false;
  nlohmann::ordered_json to_json() const;  // the keys in the order above, absent ones null
};

struct ValidatorEnrollmentStatus {
  std::string enrollment_id;
  std::string state;
  std::uint64_t expires_in = 0;
  std::optional<std::string> candidate_fingerprint;
  std::optional<std::string> display_label;
  std::optional<std::string> validator_id;
  nlohmann::ordered_json to_json() const;  // the keys in the order above, absent ones null
};

struct ValidatorEnrollmentCancelled {};

struct ValidatorLifecycleStatus {
  std::string request_id_inner;  // the lifecycle request id
  std::string action;
  std::string status;
  std::uint64_t expires_in = 0;
};

struct ValidatorLifecycleStarted {
  std::string request_id_inner;
  std::string action;
};

struct ValidatorLifecycleCancelled {};

struct ReplacementEnrolled {
  std::string validator_id;
};

struct AgentError {
  std::string message;  // a `code` beside it is not read
};

struct DesktopResponse {
  std::string request_id;
  std::variant<VerificationResponse, DirectAccessStatus, ValidatorEnrollmentStatus,
               ValidatorEnrollmentCancelled, ValidatorLifecycleStatus, ValidatorLifecycleStarted,
               ValidatorLifecycleCancelled, ReplacementEnrolled, AgentError>
      body;
};

// One answer object (white space may follow); none when `kind` is missing
// or unknown, a required field is missing or of the wrong type, or the text
// is not one JSON object. Unknown keys are ignored; optional fields may be null.
std::optional<DesktopResponse> parse_desktop_response(std::string_view text);

// The decoding rule: the expected kind gives its record, "error" its
// message, any other kind kBridgeInvalidResponse.
template <class Kind>
std::expected<Kind, std::string> expect_kind(const DesktopResponse& response) {
  if (const auto* k = std::get_if<Kind>(&response.body)) return *k;
  if (const auto* e = std::get_if<AgentError>(&response.body)) return std::unexpected(e->message);
  return std::unexpected(std::string(kBridgeInvalidResponse));
}

inline std::expected<DirectAccessStatus, std::string> status_from_response(const DesktopResponse& r) {
  return expect_kind<DirectAccessStatus>(r);
}
inline std::expected<ValidatorEnrollmentStatus, std::string> enrollment_from_response(
    const DesktopResponse& r) {
  return expect_kind<ValidatorEnrollmentStatus>(r);
}

// Succeeds when the account-logout gate is open and the state text is
// exactly "running"; otherwise fails with `message` unchanged.
std::expected<void, std::string> require_running(const ServerProcessState& state, std::string_view message);

// Writes `record` compactly through an exclusive 0600 temporary sibling
// ("…json.tmp-<pid>-<ns>-<seq>"), synced, then renamed over `path`. The
// parent folder is created when missing. The error is the system's text.
std::expected<void, std::string> atomic_write_json(const std::filesystem::path& path,
                                                   const nlohmann::ordered_json& record);

// The polling of one exchange; tests shorten it.
struct BridgeTiming {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds limit{14000};  // ends once this much has passed
};

// One exchange with the agent whose per-user folder is `config_dir` (created
// 0700 when missing): the answer carrying this request's id, or one of the
// sentences kBridgeNoContact / kBridgeNoResponse.
boost::asio::awaitable<std::expected<DesktopResponse, std::string>> round_trip_full(
    std::filesystem::path config_dir, BridgeRequest request, BridgeTiming timing = {});

// round_trip_full with an operation, an endpoint and an enrollment id only.
boost::asio::awaitable<std::expected<DesktopResponse, std::string>> round_trip(
    std::filesystem::path config_dir, std::string operation, std::optional<std::string> endpoint = {},
    std::optional<std::string> enrollment_id = {}, BridgeTiming timing = {});

}  // namespace virelant::supervision
