/*
 * Carries out the Direct Access commands and turns each agent answer into a result or a sentence
 * for the user. A command first requires the state text "running"; one that changes the agent then
 * passes its commit point, and only after that is its request sent. Failures on the credential
 * socket are sorted by whether the agent may already have acted: an undelivered request changed
 * nothing, while a lost or unexpected answer leaves the outcome open. Both connection-package
 * commands run the same rotation and differ only in their wording.
 */
#include "apps/desktop/supervision/direct_access.hpp"

#include "apps/desktop/supervision/credential_client.hpp"
#include "apps/desktop/supervision/log_ring.hpp"
#include "apps/desktop/supervision/pairing.hpp"

namespace virelant::supervision {
namespace {

using boost::asio::awaitable;
using CredStatus = CredentialResponse::Status;
using StatusResult = std::expected<DirectAccessStatus, std::string>;
using PackageResult = std::expected<DirectAccessConnectionPackage, RotationFailure>;

// The not-running sentences, one per command. require_running and rotation_when_running hand the
// text back unchanged.
constexpr std::string_view kStartToRead = "Start the Virelant Agent to read Direct Access status.";
constexpr std::string_view kStartToDisable = "Start the Virelant Agent to turn off Direct Access.";
constexpr std::string_view kStartToVerify = "Start the Virelant Agent before verifying an endpoint.";
constexpr std::string_view kStartToEnable = "Start the Virelant Agent to enable Direct Access.";
constexpr std::string_view kStartToRotate =
    "Start the Virelant Agent before rotating the connection package.";
constexpr std::string_view kStartToRestore =
    "Start the Virelant Agent before restoring Direct Access connection details.";
constexpr std::string_view kEndpointTooLarge = "The endpoint request is too large to verify.";
constexpr std::string_view kActivationChannelUnavailable =
    "The local credential channel is unavailable; Direct Access was not enabled.";
constexpr std::string_view kActivationUnconfirmed =
    "The Direct Access activation result could not be confirmed. Status will refresh, but the secure link "
    "cannot be recovered if activation succeeded.";
constexpr std::string_view kRotationChannelUnavailable =
    "The local credential channel is unavailable; the connection package was not rotated.";
constexpr std::string_view kRotationUnsupported =
    "The running Agent does not support connection-package rotation.";
// Takes the place of kRotationUncertain when the rotation was started to restore connection
// details.
constexpr std::string_view kRestoreUncertain =
    "Direct Access connection details could not be restored automatically. The Secure Link and Pairing Code "
    "may "
    "have changed; choose Retry Connection Package to create a fresh usable package.";

std::unexpected<std::string> da_sentence(std::string_view text) { return std::unexpected(std::string(text)); }

// A secure link has something after its entrance prefix; the code is six digits.
bool rotation_answer_valid(const CredentialResponse& answer) {
  const std::string_view link = answer.secure_link.view();
  // "host/c/abc" passes; "host/c/" fails because nothing follows the prefix, and so does
  // "host/c/abc/c/", since only the end of the link is tested.
  const auto at = link.find("/c/");
  return at != std::string_view::npos && !link.ends_with("/c/") && is_six_digits(answer.pairing_code.view());
}

// One bridge operation whose answer is a status.
awaitable<StatusResult> status_exchange(ServerProcessState& s, std::string operation, BridgeTiming timing,
                                        std::optional<CommitPoint> commit = std::nullopt) {
  BridgeRequest request;
  request.operation = std::move(operation);
  // The commit point travels inside the request, so round_trip_full can pass it after its wait for
  // the bridge. Without one, round_trip_full accepts only the operations that read.
  request.commit = std::move(commit);
  const auto answer = co_await round_trip_full(s.services().config_dir(), std::move(request), timing);
  if (!answer) co_return std::unexpected(answer.error());
  // An "error" answer comes back as the agent's own message, and any kind other than a status as
  // kBridgeInvalidResponse.
  co_return status_from_response(*answer);
}

// The package from a rotation that may still fail: the step without
// `require_running`, shared by both connection-package commands.
awaitable<PackageResult> rotation_when_running(ServerProcessState& s, std::string_view not_running,
                                               const CommitPoint& commit) {
  // Tested before the commit point, so a stopped agent is refused without passing it.
  if (s.state.get() != "running")
    co_return std::unexpected(RotationFailure::not_rotated(std::string(not_running)));
  // Kept in a local because rotate_connection_package takes it by reference and must find it alive
  // until the rotation ends.
  const auto committed = commit.pass();
  // Nothing has been sent yet, so a refusal by the quit is a definite "not rotated".
  if (!committed) co_return std::unexpected(RotationFailure::not_rotated(std::string(kQuittingText)));
  co_return co_await rotate_connection_package(s, *committed);
}

}  // namespace

nlohmann::ordered_json RotationFailure::to_json() const {
  nlohmann::ordered_json out;
  out["category"] = category == Category::NotRotated ? "not_rotated" : "uncertain";
  out["message"] = message;
  return out;
}

nlohmann::ordered_json DirectAccessConnectionPackage::to_json() const {
  nlohmann::ordered_json out;
  out["secure_link"] = std::string(secure_link.view());
  out["server_status"] = server_status.to_json();
  return out;
}

nlohmann::ordered_json DirectAccessActivationResponse::to_json() const {
  nlohmann::ordered_json out;
  out["status"] = status.to_json();
  // The key is present even without a link, as null, so a reader can tell "no new link" from a
  // malformed record.
  out["fresh_secure_link"] = fresh_secure_link
                                 ? nlohmann::ordered_json(std::string(fresh_secure_link->view()))
                                 : nlohmann::ordered_json(nullptr);
  return out;
}

// The unnamed Committed is never read; requiring it makes a caller pass the commit point first.
// NotRotated is returned only where the agent did not get the request or refused it by a known
// code. Any other failure is Uncertain, since the old link and code may no longer work.
awaitable<PackageResult> rotate_connection_package(ServerProcessState& s, const Committed&) {
  auto answer =
      co_await exchange_with_lifecycle(s.services().config_dir(), "rotate_connection_package", std::nullopt);
  const auto uncertain = [] {
    return std::unexpected(RotationFailure::uncertain(std::string(kRotationUncertain)));
  };
  if (!answer) {
    if (answer.error() == CredentialExchangeFailure::NotDelivered) {
      co_return std::unexpected(RotationFailure::not_rotated(std::string(kRotationChannelUnavailable)));
    }
    co_return uncertain();
  }
  // Two error codes prove that nothing was rotated: one for an operation the agent does not know,
  // one that brings the agent's own explanation. Any other code leaves the outcome open, so its
  // message is not shown as a refusal.
  if (answer->status == CredStatus::Error) {
    if (answer->code.view() == "unknown_operation") {
      co_return std::unexpected(RotationFailure::not_rotated(std::string(kRotationUnsupported)));
    }
    if (answer->code.view() == "rotation_unavailable") {
      co_return std::unexpected(RotationFailure::not_rotated(std::string(answer->message.view())));
    }
    co_return uncertain();
  }
  // A success status with an incomplete link or code is not trusted as a package. Both fields are
  // cleared at once, so half a package is neither adopted nor returned.
  if (answer->status != CredStatus::ConnectionPackageRotated || !rotation_answer_valid(*answer)) {
    answer->secure_link.clear();
    answer->pairing_code.clear();
    co_return uncertain();
  }
  // Must come before s.to_payload() below: the status record in the package has to be taken after
  // the new code is adopted.
  adopt_connection_package_pairing_code(s, std::string(answer->pairing_code.view()));
  answer->pairing_code.clear();
  DirectAccessConnectionPackage package{std::move(answer->secure_link), s.to_payload()};
  // The agent has rotated by now, so a status record without a pairing code is reported as
  // uncertain, not as "not rotated".
  if (!package.server_status.pairing_code) co_return uncertain();
  co_return package;
}

awaitable<StatusResult> get_direct_access_status(ServerProcessState& s, BridgeTiming timing) {
  if (auto running = require_running(s, kStartToRead); !running) co_return std::unexpected(running.error());
  co_return co_await status_exchange(s, "get_status", timing);
}

awaitable<StatusResult> disable_direct_access(ServerProcessState& s, BridgeTiming timing,
                                              CommitPoint commit) {
  if (auto running = require_running(s, kStartToDisable); !running)
    co_return std::unexpected(running.error());
  // The commit point is handed on, not passed here: the exchange may still wait behind another
  // one, and the quit has to be met after that wait.
  co_return co_await status_exchange(s, "deactivate", timing, std::move(commit));
}

awaitable<std::expected<VerificationResponse, std::string>> verify_direct_access_endpoint(
    ServerProcessState& s, std::string endpoint, BridgeTiming timing) {
  if (auto running = require_running(s, kStartToVerify); !running) co_return std::unexpected(running.error());
  // Counted in bytes: 2048 are accepted, 2049 refused before anything is written for the agent.
  if (endpoint.size() > kMaxVerifiedEndpointBytes) co_return da_sentence(kEndpointTooLarge);
  // No commit point is needed, because "verify_endpoint" is among the operations that
  // bridge_operation_reads accepts.
  const auto answer =
      co_await round_trip(s.services().config_dir(), "verify_endpoint", std::move(endpoint), {}, timing);
  if (!answer) co_return std::unexpected(answer.error());
  co_return expect_kind<VerificationResponse>(*answer);
}

awaitable<std::expected<DirectAccessActivationResponse, std::string>> enable_direct_access(
    ServerProcessState& s, BridgeTiming timing, CommitPoint commit) {
  if (auto running = require_running(s, kStartToEnable); !running) co_return std::unexpected(running.error());
  // Passed here, unlike in disable_direct_access, because the activation goes over the credential
  // socket and not through a BridgeRequest that could carry it.
  if (!commit.pass()) co_return CommitPoint::refusal();
  auto answer =
      co_await exchange_with_lifecycle(s.services().config_dir(), "activate_direct_access", std::nullopt);
  if (!answer) {
    // Only NotDelivered shows that the agent never got the request. After any other failure it may
    // have activated, and the sentence says so.
    co_return da_sentence(answer.error() == CredentialExchangeFailure::NotDelivered
                              ? kActivationChannelUnavailable
                              : kActivationUnconfirmed);
  }
  DirectAccessActivationResponse out;
  switch (answer->status) {
    case CredStatus::DirectAccessActivated:
      // The only place that sets the link. If Direct Access was already active, the field stays
      // empty and the pairing code below is left alone.
      out.fresh_secure_link = std::move(answer->secure_link);
      break;
    case CredStatus::DirectAccessAlreadyActive:
      break;
    case CredStatus::Error:
      if (answer->code.view() == "unknown_operation") co_return da_sentence(kActivationChannelUnavailable);
      co_return std::unexpected(std::string(answer->message.view()));
    // A status that belongs to another operation says nothing about whether the activation took
    // place.
    default:
      co_return da_sentence(kActivationUnconfirmed);
  }
  // The activation answer is not used as a status, so a second exchange, over the file bridge,
  // reads it. If this or the pairing code refresh fails, the whole command fails; a caller never
  // gets a link without its status.
  auto status = co_await status_exchange(s, "get_status", timing);
  if (!status) co_return std::unexpected(status.error());
  out.status = std::move(*status);
  if (out.fresh_secure_link) {
    if (auto refreshed = co_await refresh_pairing_code_for_lifecycle(s); !refreshed) {
      co_return std::unexpected(refreshed.error());
    }
  }
  co_return out;
}

awaitable<PackageResult> rotate_direct_access_connection_package(ServerProcessState& s, CommitPoint commit) {
  co_return co_await rotation_when_running(s, kStartToRotate, commit);
}

awaitable<PackageResult> reconcile_direct_access_connection_package(ServerProcessState& s,
                                                                    CommitPoint commit) {
  auto package = co_await rotation_when_running(s, kStartToRestore, commit);
  // Only the uncertain text is replaced. A NotRotated failure keeps its own sentence, which names
  // the exact cause.
  if (!package && package.error().category == RotationFailure::Category::Uncertain) {
    co_return std::unexpected(RotationFailure::uncertain(std::string(kRestoreUncertain)));
  }
  co_return package;
}

}  // namespace virelant::supervision
