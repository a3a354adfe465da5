#pragma once
// How Viewers reach the agent and on which address it listens: address
// discovery, the mode from the environment and the settings file, the
// listening host, and the wait for a missing address at start-up.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/config.hpp"
#include "server/core/detected_ips.hpp"

namespace virelant {

namespace platform::network {
class NetworkInterfaces;
}

// --- Address discovery ---

// Names from `ifconfig -l` output: split at white space, "lo0" dropped.
std::vector<std::string> parse_interface_list(std::string_view ifconfig_list_output);

// The address word of the first "inet " line of `ifconfig NAME` output
// (later lines never count). Nothing without such a line or a second word.
std::optional<std::string> parse_first_inet_address(std::string_view ifconfig_output);

// Used when the interface list is unavailable or empty: "tailscale0",
// "utun0".."utun9", "en0".."en3".
const std::vector<std::string>& fallback_interface_names();

bool is_tailscale_address(std::string_view address);     // "100."
bool is_same_network_address(std::string_view address);  // 10/8, 172.16/12, 192.168/16

// Applies one interface's first address: 127.x is ignored; the first
// Tailscale and the first same-network address win.
void consider_address_candidate(DetectedIps& detected, std::string_view first_address);

// Visits every interface (never fails; missing addresses are absent).
DetectedIps discover_ips();
DetectedIps discover_ips(const platform::network::NetworkInterfaces& interfaces);

// --- Mode and listening host ---

AccessMode determine_mode_from_config(const AppConfig& app, const config::AgentConfig& file);
AccessMode determine_mode_from_config(const AppConfig& app, const config::AgentConfig& file,
                                      const EnvLookup& env);

// The mode's detected address, else "127.0.0.1". Never VIRELANT_BIND_HOST.
std::string resolve_bind_host(AccessMode mode, const DetectedIps& detected);

// From the allow flags, falling back (with a warning) to the configured bind host.
std::string determine_bind_host(const AppConfig& app, const DetectedIps& detected);

// The terminal picker ending the start: Ctrl+C (status 0, "Cancelled."
// already printed, no message), a signal that asked the agent to stop
// (status 0, no message) or a terminal failure (status 1, `message` for
// standard error).
struct AccessModePickerExit {
  int exit_status = 0;
  std::string message;
};

// Start-up step 7 up to the address wait.
struct AccessSelection {
  AccessMode mode = AccessMode::Local;
  std::string host;
  DetectedIps detected;
  // The mode came from the environment or the settings file and its address
  // is missing: run wait_for_access_address.
  bool address_wait_needed = false;
};

struct AccessSelectionInputs {
  std::function<DetectedIps()> discover;
  EnvLookup env;
  bool stdin_is_terminal = false;
  std::function<std::expected<AccessMode, AccessModePickerExit>(const DetectedIps&)> picker;
};

// Discovers addresses, then takes the mode from the environment/settings
// file, or from the terminal picker when nothing fixes it and standard input
// is a terminal. The error is the picker's exit (Ctrl+C, `stop_fd` readable,
// or a terminal failure).
std::expected<AccessSelection, AccessModePickerExit> select_access_mode(const AppConfig& app,
                                                                        const config::AgentConfig& file,
                                                                        int stop_fd);
std::expected<AccessSelection, AccessModePickerExit> select_access_mode(const AppConfig& app,
                                                                        const config::AgentConfig& file,
                                                                        const AccessSelectionInputs& inputs);

// --- Address wait ---

inline constexpr std::string_view kTailscaleBlockedSentence =
    "Tailscale has no address available to this macOS user. Open Tailscale, confirm it is connected, then "
    "start the server again. You can also select Same Network for a trusted local network.";
inline constexpr std::string_view kSameNetworkBlockedSentence =
    "No Same Network address is available. Connect this Mac to a trusted local network, then start the "
    "server again.";

struct AddressWaitGaveUp {
  int exit_status;            // 75 Tailscale, 76 Same Network
  std::string_view sentence;  // printed after "Agent startup blocked: "
};

struct AddressWaitOptions {
  std::function<DetectedIps()> discover;                       // default: discover_ips()
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady_clock
  // Default: a timer on the current executor; never blocks the run time.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration interval = std::chrono::seconds(2);
};

// Polls until the mode's address appears (it then replaces the detected one
// and is returned as the listening host) or the limit has passed. Logs the
// waiting, detected and given-up lines. Mode must be Tailscale or Same Network.
boost::asio::awaitable<std::expected<std::string, AddressWaitGaveUp>> wait_for_access_address(
    AccessMode mode, DetectedIps& detected, AddressWaitOptions options = {});

// --- Web client folder and system programs ---

// <executable's grandparent>/Resources/web when it holds a regular index.html.
std::optional<std::filesystem::path> bundled_static_dir();
std::optional<std::filesystem::path> bundled_static_dir_for(const std::filesystem::path& executable);

// Runs `program` (never through a shell) with a time limit and returns its
// trimmed standard output; nothing when it cannot start, fails, times out,
// writes invalid UTF-8 or only white space.
std::optional<std::string> command_output(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds time_limit = std::chrono::seconds(10));

}  // namespace virelant
