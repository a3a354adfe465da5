#pragma once
// Agent discovery: whether something listening on the agent port is really
// the agent of this bundle. Nothing is trusted on its own: a listener counts
// only when a process of the bundle's own signed agent executable, run by
// this user, owns the socket alone, answers GET /api/status with the agent
// marker and its own pid, and still has the same start time afterwards.
// The desktop and the broker share this module; it keeps no state.
// The coroutines read their arguments when they run: co_await each call in
// the expression that makes it, so that the texts and paths it refers to live.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/code_signature/code_signature.hpp"
#include "shared/base/flock_fd.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/discovery/listener_failure.hpp"

namespace virelant::discovery {

inline constexpr std::uint16_t kAgentPort = 19826;

// One running process of the expected agent executable. The same process
// only when all five fields are equal.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_sec = 0;
  std::uint64_t start_usec = 0;
  bool verified = false;
  std::optional<ListenerFailure> verification_failure;
  bool operator==(const ProcessIdentity&) const = default;
};

// The start time of one pid, as read when it was launched: a reused pid has
// another start time.
struct ProcessGeneration {
  std::uint64_t start_sec = 0;
  std::uint64_t start_usec = 0;
  std::uint32_t pid = 0;
  bool operator==(const ProcessGeneration&) const = default;
};

// A numeric socket address, as the inspection tool prints it.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  // "127.0.0.1:19826" or "[fd00::1]:19826" (a numeric "%scope" allowed in
  // the brackets); nothing else, no host names.
  static std::optional<SocketAddress> parse(std::string_view text);
  // The same forms back; IPv6 in brackets.
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// Loopback, private (10/8, 172.16/12, 192.168/16), shared (100.64/10) IPv4;
// ::1 and fc00::/7. Wildcards, public and link-local addresses are not.
bool is_accepted_address(const SocketAddress& address);

struct ListenerEntry {
  SocketAddress address;
  std::uint32_t pid = 0;
  bool operator==(const ListenerEntry&) const = default;
};

struct SocketSnapshot {
  std::vector<ListenerEntry> listeners;  // accepted ones, in the tool's order
  bool address_seen = false;             // the tool printed any address field at all
};

// A verified agent: "http://" and the listener's address, no trailing slash.
struct Agent {
  std::string url;
  ProcessIdentity identity;
  bool operator==(const Agent&) const = default;
};

// The signed agent processes of `expected_executable` (links resolved) run by
// anyone, as far as their executable can be read: another user's process is
// listed unverified (process_owner_mismatch) when it can be read, skipped
// when it cannot. A path that does not exist has none. Errors: "Invalid Agent
// path", "Agent process identity is unavailable". Blocking: walks /proc and
// hashes the executable when its cached digest is stale.
std::expected<std::vector<ProcessIdentity>, std::string> processes(
    const std::filesystem::path& expected_executable);
// The same, checking signatures with `verifier` instead of the bundle's key.
std::expected<std::vector<ProcessIdentity>, std::string> processes(
    const std::filesystem::path& expected_executable, platform::code_signature::CodeVerifier& verifier);

// The agent executable opened once for a launch from that descriptor, its
// bytes checked through it as processes() checks the file on disk:
// DiskSignatureUnverified when they are not the signed ones. Blocking.
std::expected<platform::code_signature::VerifiedFile, ListenerFailure> open_agent_program(
    const std::filesystem::path& expected_executable);

// The start time of `pid` when it is a process of this user (effective and
// real user ids equal ours); none for pid 0 or below, above 2147483647, gone,
// unreadable or of another user.
std::optional<ProcessGeneration> process_generation(std::int64_t pid);

// Compact JSON array of {pid, start_sec, start_usec, verified[,
// verification_failure]}.
std::string processes_json(const std::vector<ProcessIdentity>& identities);

// Parser of the inspection tool's output ("-F0pn" fields).
std::expected<SocketSnapshot, std::string> listeners(std::string_view tool_output);

// The listeners on TCP 19826, from lsof; at most 3 s.
boost::asio::awaitable<std::expected<SocketSnapshot, std::string>> socket_snapshot();

// A status answer: its code and every header line (names as sent).
struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// None when the answer is the agent's with pid `expected_pid`.
std::optional<ListenerFailure> verify_http_identity(
    unsigned status, const std::vector<std::pair<std::string, std::string>>& headers,
    std::uint32_t expected_pid);

// True when `identity` is verified, owns `entry`, is in `processes` as it is,
// and `entry` is in `listener_list`.
bool verified_socket_owner(const ProcessIdentity& identity, const ListenerEntry& entry,
                           const std::vector<ProcessIdentity>& processes,
                           const std::vector<ListenerEntry>& listener_list);

// GET /api/status of a listener: no proxy, no redirects, 2 s. The request
// fails as Unreachable when it timed out or could not connect, else Other.
enum class HttpFailure { Unreachable, Other };
struct ListenerClient {
  std::function<boost::asio::awaitable<std::expected<HttpAnswer, HttpFailure>>(const SocketAddress&)>
      get_status;
};
std::expected<ListenerClient, ListenerFailure> listener_client();

// Where discovery takes its facts from. system() reads the real process and
// socket tables; tests give their own.
struct Sources {
  std::function<std::expected<std::vector<ProcessIdentity>, std::string>(const std::filesystem::path&)>
      processes;
  std::function<boost::asio::awaitable<std::expected<SocketSnapshot, std::string>>()> socket_snapshot;
  std::function<std::expected<ListenerClient, ListenerFailure>()> listener_client;

  static Sources system();
  // Real tables, signatures checked with `verifier` (which must outlive the Sources).
  static Sources system(platform::code_signature::CodeVerifier& verifier);
};

boost::asio::awaitable<std::expected<Agent, ListenerFailure>> verify_listener(
    const ListenerClient& client, const std::filesystem::path& expected_executable,
    const ProcessIdentity& identity, const ListenerEntry& entry, const Sources& sources);

// Checks one known agent: the one at `target_url` with `generation`.
boost::asio::awaitable<std::expected<Agent, ListenerFailure>> discover_at(
    const std::filesystem::path& exe, std::string_view target_url, const ProcessGeneration& generation);
boost::asio::awaitable<std::expected<Agent, ListenerFailure>> discover_at(const std::filesystem::path& exe,
                                                                          std::string_view target_url,
                                                                          const ProcessGeneration& generation,
                                                                          const Sources& sources);

// Finds an agent nobody told us about: none when no agent process and no
// listener exist, an error text when one exists but is not verified.
boost::asio::awaitable<std::expected<std::optional<Agent>, std::string>> discover(
    const std::filesystem::path& exe);
boost::asio::awaitable<std::expected<std::optional<Agent>, std::string>> discover(
    const std::filesystem::path& exe, const Sources& sources);

// Succeeds only when no process of the executable and no listener on the
// agent port exist (any address, any owner).
boost::asio::awaitable<std::expected<void, std::string>> require_vacant(const std::filesystem::path& exe);
boost::asio::awaitable<std::expected<void, std::string>> require_vacant(const std::filesystem::path& exe,
                                                                        const Sources& sources);

// The addresses of the listeners owned by the verified process of
// `generation`, for the readiness checks.
std::vector<SocketAddress> verified_listener_addresses(const std::vector<ListenerEntry>& listener_list,
                                                       const std::vector<ProcessIdentity>& processes,
                                                       const std::optional<ProcessGeneration>& generation);

// The listeners on the agent port as the readiness checks see them.
struct PortObservation {
  std::vector<SocketAddress> addresses;  // owned by the tracked, verified agent
  bool listener_seen = false;            // any listener record for the port at all
  bool operator==(const PortObservation&) const = default;
};

// What listens on the agent port for the agent of `tracked` (none: no agent
// tracked, so no address is owned); none when the process list or the socket
// snapshot fails. It changes nothing.
boost::asio::awaitable<std::optional<PortObservation>> port_observation(
    const std::filesystem::path& exe, const std::optional<ProcessGeneration>& tracked);
boost::asio::awaitable<std::optional<PortObservation>> port_observation(
    const std::filesystem::path& exe, const std::optional<ProcessGeneration>& tracked,
    const Sources& sources);

inline constexpr std::string_view kLaunchLockName = "desktop-agent-launch.lock";

// The agent launch lock, shared with the broker: held until destroyed.
class LaunchLock {
 public:
  explicit LaunchLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  base::FlockFd fd_;
};

// Creates the per-user folder (0700, whatever the umask) and takes
// "desktop-agent-launch.lock" in it without waiting.
std::expected<LaunchLock, std::string> launch_lock(const std::filesystem::path& per_user_data_folder);

}  // namespace virelant::discovery
