#pragma once
// The privileged restart service's channel, standing in for a system-managed
// privileged service: a Unix stream socket whose folder only root can write
// (so only root can have bound it), one request line ("status" or
// "restart"), one signed integer line in reply, 2 seconds for each call.
// Both ends check their peer through SO_PEERCRED; the service also reads the
// caller's executable from /proc.
//
// Limits: the socket's location is what pins the service's identity; there
// is no code signature on Linux. A caller's /proc/<pid>/exe is read after
// connecting, so a caller that execs another program in between is judged by
// the new one (the service's other checks still apply).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_peer/socket_peer.hpp"

namespace virelant::platform::privileged_ipc {

inline constexpr std::chrono::milliseconds kCallLimit{2000};
// Longest request or reply line, line feed included.
inline constexpr std::size_t kMaxLine = 32;

enum class ServiceCall { Status, Restart };

// Where the service listens: a build setting.
std::filesystem::path default_socket_path();

std::string_view request_line(ServiceCall call);  // "status" / "restart", no line feed
std::optional<ServiceCall> parse_request_line(std::string_view line);

// A signed decimal integer, nothing else.
std::optional<std::int64_t> parse_reply_line(std::string_view line);

using socket_peer::peer_credentials;
using socket_peer::PeerCredentials;

// The target of /proc/<pid>/exe, read into a zeroed 4096-byte buffer; none
// when it cannot be read or is empty.
std::optional<std::string> process_executable_path(pid_t pid);

// A folder (not a link) owned by root that neither group nor others may write.
bool root_only_folder(const std::filesystem::path& folder);
// A regular file (not a link) owned by root that neither group nor others may write.
bool root_owned_file(const std::filesystem::path& file);

// The client side of one call: checks the socket's folder, connects, insists
// the peer is root, sends the request and reads one reply, all within
// `limit`. None on any failure or when no reply came in time.
std::optional<std::int64_t> call_service(const std::filesystem::path& socket_path, ServiceCall call,
                                         std::chrono::milliseconds limit = kCallLimit);

// The service side: one request line within `limit`; none for anything else.
std::optional<ServiceCall> read_request(int fd, std::chrono::milliseconds limit = kCallLimit);
// Writes the reply line within `limit`.
bool write_reply(int fd, std::int64_t reply, std::chrono::milliseconds limit = kCallLimit);

}  // namespace virelant::platform::privileged_ipc
