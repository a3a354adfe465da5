#pragma once
// The desktop's end of the agent's credential socket: one request and one
// answer over a fresh connection. The socket file must be a socket of this
// user with mode 0600 (never a link), and the peer must run as this user.
// Every failure says whether the request may have reached the agent:
// NotDelivered up to the moment the first request byte could be written,
// Indeterminate from then on. Request and answer bytes are wiped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shared/base/secret.hpp"

namespace virelant::supervision {

inline constexpr std::string_view kCredentialSocketName = "direct-access-credential.sock";
inline constexpr std::size_t kMaxCredentialAnswerBytes = 4096;

enum class CredentialExchangeFailure {
  NotDelivered,   // nothing of the request can have reached the agent
  Indeterminate,  // the agent may have read and carried out the request
};

// The agent's answer: `status` and the fields of that variant (the others
// stay empty). Texts are secrets and are wiped when released.
struct CredentialResponse {
  enum class Status {
    DirectAccessActivated,      // secure_link
    DirectAccessAlreadyActive,  //
    EnrollmentStarted,          // enrollment_url, enrollment_id, expires_in
    EnrollmentStartRecovered,   //
    PairingRegenerated,         // pairing_code
    ConnectionPackageRotated,   // secure_link, pairing_code
    Error,                      // code, message
  };
  Status status = Status::Error;
  base::ZeroizingString secure_link;
  base::ZeroizingString pairing_code;
  base::ZeroizingString enrollment_url;
  base::ZeroizingString enrollment_id;
  std::uint64_t expires_in = 0;
  base::ZeroizingString code;
  base::ZeroizingString message;
};

// The compact request: {"operation":…} and "lifecycle_request_id" only when given.
base::ZeroizingString credential_request_text(std::string_view operation,
                                              std::optional<std::string_view> lifecycle_request_id);

// One answer object (white space may follow it); none when a listed field
// is missing or of the wrong type, the status is unknown, or the text is
// not one JSON object. Unknown keys are ignored.
std::optional<CredentialResponse> parse_credential_response(std::string_view text);

struct CredentialLimits {
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds read{5000};
};

// Exchanges one request with the socket in `config_dir`.
boost::asio::awaitable<std::expected<CredentialResponse, CredentialExchangeFailure>> exchange_with_lifecycle(
    const std::filesystem::path& config_dir, std::string_view operation,
    std::optional<std::string_view> lifecycle_request_id, CredentialLimits limits = {});

// Whether the peer of the connected socket `fd` runs as this process's
// effective user; an error text when its credentials cannot be read.
std::expected<bool, std::string> peer_is_same_user(int fd);

}  // namespace virelant::supervision
