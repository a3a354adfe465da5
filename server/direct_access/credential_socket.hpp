#pragma once
// The credential socket: the desktop's channel for whatever carries a
// secret (the entrance link, the pairing code, enrollment links). A
// Unix-domain stream socket in the agent's configuration folder, mode 0600,
// serving one connection at a time: the peer's user is checked before any
// of its bytes are read, then one request of at most 256 bytes (5 s), one
// answer of at most 4096 bytes (5 s). Buffers that held a secret are wiped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket_peer/socket_peer.hpp"
#include "server/direct_access/background_thread.hpp"
#include "shared/base/secret.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::direct_access::credential {

inline constexpr std::string_view kSocketFile = "direct-access-credential.sock";
inline constexpr std::size_t kMaxRequestBytes = 256;
inline constexpr std::size_t kMaxResponseBytes = 4096;

inline constexpr std::string_view kAlreadyActive = "credential socket is already active";
inline constexpr std::string_view kNotSameUserSocket = "credential socket path is not a same-user socket";

// One refusal: its code and fixed message.
struct CredentialError {
  std::string_view code;
  std::string_view message;
};
inline constexpr CredentialError kPeerRejected{"peer_rejected", "Credential transport peer was rejected."};
inline constexpr CredentialError kRequestTooLarge{"request_too_large",
                                                  "Credential request exceeded the allowed size."};
inline constexpr CredentialError kInvalidRequest{"invalid_request", "Credential request was not recognized."};
inline constexpr CredentialError kUnknownOperation{"unknown_operation",
                                                   "Credential operation is not allowed."};

struct CredentialRequest {
  std::string operation;
  std::optional<std::string> lifecycle_request_id;
};
// Strict: an object with `operation` (text) and optionally
// `lifecycle_request_id` (text or null), nothing else.
std::optional<CredentialRequest> parse_request(std::string_view text);

// True only for the six operations.
bool operation_allowed(std::string_view operation);

// The answer: `status`, then its keys in order. Texts are held in wiped
// buffers because most of them are secrets.
struct CredentialResponse {
  struct Field {
    std::string_view key;
    base::ZeroizingString text;
    std::optional<std::uint64_t> number;  // set: the value is this number
  };
  std::string_view status;
  std::vector<Field> fields;

  static CredentialResponse error(const CredentialError& error);
  CredentialResponse& add(std::string_view key, base::ZeroizingString text);
  CredentialResponse& add(std::string_view key, std::string_view text);
  CredentialResponse& add(std::string_view key, std::uint64_t number);

  // Compact JSON, in a buffer that is wiped when released.
  base::ZeroizingString to_text() const;
};

// Runs one allowed operation.
CredentialResponse handle_operation(const CredentialRequest& request, AppState& state);

// The new entrance link and pairing code, or why not.
enum class RotationFailure {
  Unavailable,  // refused or failed before a new entrance secret was stored
  Incomplete,   // the entrance changed but no new pairing code was made
};
std::expected<std::pair<base::ZeroizingString, base::ZeroizingString>, RotationFailure>
rotate_connection_package_credentials(AppState& state);

// Clears the way for binding at `path`, looking at the entry itself (never
// through a link): nothing there is fine; a socket of ours that nobody
// answers is stale and removed; a live one fails with kAlreadyActive;
// anything else is left in place and fails with kNotSameUserSocket.
std::expected<void, std::string> prepare_socket_path(const std::filesystem::path& path);

struct ServerOptions {
  platform::socket_peer::PeerCredentialReader peers = platform::socket_peer::system_peer_reader();
  uid_t expected_uid;  // the agent's effective user
  std::chrono::milliseconds read_limit{5000};
  std::chrono::milliseconds write_limit{5000};
  ServerOptions();
};

// The answer writer: at most 4096 bytes, sent within `limit`, the buffer
// wiped, then the sending side shut down.
std::expected<void, std::string> write_response(int fd, const CredentialResponse& response,
                                                std::chrono::milliseconds limit);
std::expected<void, std::string> write_error(int fd, const CredentialError& error,
                                             std::chrono::milliseconds limit);

// The bound, listening socket.
class CredentialServer {
 public:
  // Makes the folder (mode 0700), prepares the path and binds the socket so
  // that it never exists with wider permissions than 0600.
  static std::expected<CredentialServer, std::string> bind(const std::filesystem::path& folder,
                                                           std::shared_ptr<AppState> state,
                                                           ServerOptions options = {});
  CredentialServer(CredentialServer&& other) noexcept;
  CredentialServer& operator=(CredentialServer&&) = delete;
  ~CredentialServer();

  const std::filesystem::path& path() const { return path_; }
  // Accepts and serves connections one after another until `stop`.
  void run(std::stop_token stop);
  // Serves one accepted connection to its end (and closes it).
  void serve_connection(int fd);

 private:
  CredentialServer(int fd, std::filesystem::path path, std::shared_ptr<AppState> state, ServerOptions options)
      : fd_(fd), path_(std::move(path)), state_(std::move(state)), options_(std::move(options)) {}
  std::expected<void, std::string> exchange(int fd);

  int fd_ = -1;
  std::filesystem::path path_;
  std::shared_ptr<AppState> state_;
  ServerOptions options_;
};

// The socket's thread: binds, then serves until stopped. A set-up failure
// is logged and ends only this task.
direct_access::BackgroundThread spawn(std::filesystem::path folder, std::shared_ptr<AppState> state,
                                      ServerOptions options = {});

}  // namespace virelant::direct_access::credential
