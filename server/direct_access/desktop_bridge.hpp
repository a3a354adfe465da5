#pragma once
// The desktop's file bridge to Direct Access: the desktop drops one JSON
// request file into the agent's configuration folder, the agent claims it by
// renaming it, runs one of thirteen operations and replaces one JSON answer
// file. Nothing secret travels here; secrets go over the credential socket.
//
// The folder is trusted by where it lies, so a request is claimed only when
// it is a regular file (never a link) owned by the agent's own user.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "server/direct_access/background_thread.hpp"
#include "server/direct_access/endpoint.hpp"
#include "server/direct_access/probe.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::direct_access::desktop_bridge {

inline constexpr std::string_view kRequestFile = "direct-access-desktop-request.json";
inline constexpr std::string_view kProcessingFile = "direct-access-desktop-processing.json";
inline constexpr std::string_view kResponseFile = "direct-access-desktop-response.json";

inline constexpr std::size_t kMaxRequestBytes = 4096;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr std::chrono::milliseconds kPollInterval{150};

enum class DesktopOperation {
  VerifyEndpoint,
  GetStatus,
  Activate,
  Deactivate,
  GetValidatorEnrollmentStatus,
  ConfirmValidatorEnrollment,
  CancelValidatorEnrollment,
  StartValidatorReplacement,
  StartValidatorRemoval,
  GetValidatorLifecycleStatus,
  CancelValidatorLifecycle,
  CommitReplacementEnrollment,
  CancelReplacementEnrollment,
};
std::optional<DesktopOperation> parse_operation(std::string_view name);

struct DesktopRequest {
  std::string request_id;
  DesktopOperation operation = DesktopOperation::GetStatus;
  std::optional<std::string> endpoint;
  std::optional<std::string> enrollment_id;
  std::optional<std::string> lifecycle_request_id;
  std::optional<std::string> replacement_enrollment_id;
};

// Strict: an object with exactly the known keys, text ids, a known
// operation; none for anything else.
std::optional<DesktopRequest> parse_request(std::string_view text);

// The answer: `request_id`, `kind`, then the kind's own keys in order.
struct DesktopResponse {
  std::string request_id;
  std::string kind;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();

  // Compact JSON.
  std::string to_text() const;
};

// The id when it is 1 to 128 bytes; none otherwise.
std::optional<std::string_view> valid_enrollment_id(const std::optional<std::string>& id);

// The outside world a verification reaches: the resolver and the probe's
// HTTP client with its settings (the whole probe bounded to 8 seconds).
struct VerificationTools {
  std::shared_ptr<const direct_access::HostResolver> resolver;
  std::shared_ptr<direct_access::ProbeHttp> http;
  direct_access::ProbeClientSettings settings;

  // The system resolver and libcurl with the public web roots.
  static VerificationTools system();
};

// The "status" answer's keys, read one state at a time.
nlohmann::ordered_json status_snapshot(const AppState& state);

// Runs one request; only verify_endpoint waits (for the probe).
DesktopResponse handle_request(const DesktopRequest& request, AppState& state,
                               const VerificationTools& tools);

// Writes `response` to `path` through a "json.tmp-<pid>-<nanoseconds>"
// sibling created exclusively with mode 0600, flushed, then renamed.
std::expected<void, std::error_code> atomic_write_json(const std::filesystem::path& path,
                                                       const DesktopResponse& response);

// One look at the request file: claims, reads and answers it when there is
// one. A request that is a link, not a regular file or owned by another user
// is left where it is, unanswered, and logged once.
class BridgeFolder {
 public:
  BridgeFolder(std::filesystem::path folder, std::shared_ptr<AppState> state, VerificationTools tools);
  void poll_once();

 private:
  std::filesystem::path folder_;
  std::shared_ptr<AppState> state_;
  VerificationTools tools_;
  // The refused request last logged (device, inode, change time), so that a
  // refused file is reported once, not every pass.
  std::optional<std::tuple<dev_t, ino_t, std::int64_t, std::int64_t>> last_refused_;
};

// The bridge's thread: creates the folder (mode 0700), then looks at the
// request file every 150 ms until stopped. A folder that is not the user's
// own, or that group or others may write, is refused: the thread logs it and
// ends without answering anything.
direct_access::BackgroundThread spawn(std::filesystem::path folder, std::shared_ptr<AppState> state,
                                      VerificationTools tools = VerificationTools::system());

}  // namespace virelant::direct_access::desktop_bridge
