#pragma once
// The Direct Access commands: status, endpoint verification and turning
// off over the file bridge; turning on and the connection package over the
// credential socket, because they carry the secure link and pairing code.
// A secure link lives here only between the agent's answer and the result.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/direct_access_bridge.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "shared/base/secret.hpp"

namespace virelant::supervision {

inline constexpr std::size_t kMaxVerifiedEndpointBytes = 2048;

struct RotationFailure {
  enum class Category { NotRotated, Uncertain };
  Category category = Category::Uncertain;
  std::string message;

  static RotationFailure not_rotated(std::string message) {
    return {Category::NotRotated, std::move(message)};
  }
  static RotationFailure uncertain(std::string message) { return {Category::Uncertain, std::move(message)}; }
  nlohmann::ordered_json to_json() const;  // {"category", "message"}
};

inline constexpr std::string_view kRotationUncertain =
    "The connection-package rotation result could not be confirmed. The Secure Link and Pairing Code may "
    "have "
    "changed. Rotate again to generate another complete package.";

struct DirectAccessConnectionPackage {
  base::ZeroizingString secure_link;
  ServerStatusPayload server_status;
  nlohmann::ordered_json to_json() const;  // {"secure_link", "server_status"}
};

struct DirectAccessActivationResponse {
  DirectAccessStatus status;
  std::optional<base::ZeroizingString> fresh_secure_link;  // only when this call turned it on
  nlohmann::ordered_json to_json() const;                  // {"status", "fresh_secure_link"}
};

// The rotation over the credential socket, the new pairing code adopted and
// the status record taken after it. The caller checked that the agent runs.
boost::asio::awaitable<std::expected<DirectAccessConnectionPackage, RotationFailure>>
rotate_connection_package(ServerProcessState& s, const Committed& committed);

// The six commands. `timing` paces each bridge exchange. The three that
// change Direct Access on the agent meet the quit at `commit`, right before
// their first request.
boost::asio::awaitable<std::expected<DirectAccessStatus, std::string>> get_direct_access_status(
    ServerProcessState& s, BridgeTiming timing = {});
boost::asio::awaitable<std::expected<DirectAccessStatus, std::string>> disable_direct_access(
    ServerProcessState& s, BridgeTiming timing, CommitPoint commit);
boost::asio::awaitable<std::expected<VerificationResponse, std::string>> verify_direct_access_endpoint(
    ServerProcessState& s, std::string endpoint, BridgeTiming timing = {});
boost::asio::awaitable<std::expected<DirectAccessActivationResponse, std::string>> enable_direct_access(
    ServerProcessState& s, BridgeTiming timing, CommitPoint commit);
boost::asio::awaitable<std::expected<DirectAccessConnectionPackage, RotationFailure>>
rotate_direct_access_connection_package(ServerProcessState& s, CommitPoint commit);
boost::asio::awaitable<std::expected<DirectAccessConnectionPackage, RotationFailure>>
reconcile_direct_access_connection_package(ServerProcessState& s, CommitPoint commit);

}  // namespace virelant::supervision
