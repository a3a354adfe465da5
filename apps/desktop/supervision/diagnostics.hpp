#pragma once
// The readiness checks: the desktop's local self-test. One run reads the
// agent record, inspects the agent port's listeners, asks Tailscale for its
// state when Tailscale is the saved mode, and turns what it saw into three
// permission entries and nine readiness entries. Nothing here claims that
// remote access works: every sentence says what was verified locally, and
// the agent's own permissions are never probed. A run never fails.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

struct DiagnosticCheck {
  std::string key;
  std::string label;
  std::string state;  // "ok", "warning" or "unknown"
  std::string status_text;
  std::optional<std::string> description;
  nlohmann::ordered_json to_json() const;
};

struct PermissionCheck {
  DiagnosticCheck entry;
  std::optional<std::string> action_label;
  nlohmann::ordered_json to_json() const;
};

struct DiagnosticsPayload {
  std::vector<PermissionCheck> permissions;
  std::vector<DiagnosticCheck> diagnostics;
  std::string summary;
  std::string updated_at;
  nlohmann::ordered_json to_json() const;
};

// Everything one run saw, before it is turned into entries.
struct DiagnosticsFacts {
  std::string state_word;
  std::string access_mode;  // empty when none is saved
  std::optional<std::string> target_url;
  bool pairing_code_cached = false;
  ListenerVerification target;  // Unchecked: not checked
  std::optional<discovery::PortObservation> port;
  // Standard output of `tailscale status --json`; none when it could not
  // be had. Read only when the saved mode is Tailscale.
  std::optional<std::string> tailscale_output;
  bool lifecycle_unchanged = true;
};

std::vector<PermissionCheck> permission_checks();
// The nine entries in their fixed order. A changed lifecycle drops the
// target verification and the port observation first.
std::vector<DiagnosticCheck> readiness_checks(const DiagnosticsFacts& facts);

DiagnosticCheck bind_address_check(const std::optional<discovery::PortObservation>& port,
                                   const std::optional<std::string>& target_url);
DiagnosticCheck port_check(const std::optional<discovery::PortObservation>& port);
// True when the output says "Running" and Self is Online (the boolean).
bool tailscale_confirmed(std::string_view status_json);
DiagnosticCheck tailscale_check(std::string_view access_mode, const std::optional<std::string>& output);

// The heading, then "label: state" per entry; no final line feed.
std::string build_summary(const std::vector<PermissionCheck>& permissions,
                          const std::vector<DiagnosticCheck>& diagnostics);
// "HH:MM:SS UTC".
std::string updated_at_text(std::chrono::system_clock::time_point now);

DiagnosticsPayload build_diagnostics(const DiagnosticsFacts& facts,
                                     std::chrono::system_clock::time_point now);

// `tailscale status --json` from the search path: 3 s, at most 1 MiB of
// output, killed and reaped at the limit. Blocking.
std::optional<std::string> tailscale_status_output();

// One run against the agent record.
boost::asio::awaitable<DiagnosticsPayload> run_diagnostics(ServerProcessState& s);

enum class PrivacyPane { ScreenRecording, Accessibility };
// Opens the pane with the system opener and waits for it.
boost::asio::awaitable<std::expected<void, std::string>> open_privacy_settings(ServerProcessState& s,
                                                                               PrivacyPane pane);

}  // namespace virelant::supervision
