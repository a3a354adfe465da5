#pragma once
// Agent configuration: the environment (`VIRELANT_*`) and the desktop's
// settings file, which the agent only reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/detected_ips.hpp"
#include "shared/base/settings.hpp"

namespace virelant {

enum class AccessMode { Local, Tailscale, SameNetwork };

// Lower-case wire name: "local", "tailscale", "same-network".
std::string_view access_mode_name(AccessMode mode);

inline constexpr auto kDefaultPort = static_cast<std::uint16_t>(base::setting::port.fallback);
inline constexpr std::string_view kDefaultBindHost = base::setting::bind_host.fallback;

struct AppConfig {
  std::string bind_host{kDefaultBindHost};
  std::vector<std::string> trusted_proxy_ips;
  std::uint16_t port = kDefaultPort;
  bool allow_tailscale = false;
  bool allow_same_network = false;
  bool direct_access_enabled = false;
  bool probe_enabled = false;
  bool direct_access_config_enabled = false;
  std::optional<AccessMode> access_mode;
};

using base::EnvLookup;
using base::process_env;

namespace config {

struct AgentConfig {
  std::optional<std::string> access_mode;
  std::optional<std::string> audio_backend;
  bool background_persistence_enabled = false;

  // "$HOME/Library/Application Support/Virelant" ("." as base without a usable HOME).
  static std::filesystem::path config_dir();
  static std::filesystem::path config_path();
  // Reads VIRELANT_CONFIG or config_path(); any failure gives the default record.
  static AgentConfig load();

  static std::filesystem::path config_dir(const EnvLookup& env);
  static AgentConfig load(const EnvLookup& env);
  // Strict reader of the file's text; nullopt on any error (bad JSON,
  // duplicate key, wrong type).
  static std::optional<AgentConfig> parse(std::string_view text);
  static AgentConfig load_file(const std::filesystem::path& path);

  bool operator==(const AgentConfig&) const = default;
};

}  // namespace config

// Reads the settings file and the environment. The error is the text logged
// after "Configuration error: ".
std::expected<AppConfig, std::string> parse_config();
std::expected<AppConfig, std::string> parse_config(const EnvLookup& env, const config::AgentConfig& file);

// True when the environment fixes the access mode (so no terminal picker).
bool has_explicit_env_override();
bool has_explicit_env_override(const EnvLookup& env);

// "+"-prefixed-or-plain decimal 0..65535, nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Exact IPv4 dotted-decimal or IPv6 literal (no brackets, port or zone).
bool is_exact_ip_literal(std::string_view text);

std::vector<std::string> build_allowed_origins(std::uint16_t port, std::string_view bind_host,
                                               AccessMode mode, const DetectedIps& detected);
std::vector<std::string> build_allowed_origins(std::uint16_t port, std::string_view bind_host,
                                               AccessMode mode, const DetectedIps& detected,
                                               const EnvLookup& env);

// Each origin starting with "http://" or "https://" without that prefix.
std::vector<std::string> allowed_hosts_from_origins(const std::vector<std::string>& origins);

}  // namespace virelant
