/*
 * Turns the environment and the JSON settings file into one AppConfig, and derives from it which
 * origins and hosts are accepted. A bad access mode or proxy list ends parsing with an error text,
 * while a missing, oversized or malformed settings file simply counts as empty. Lookups go through
 * a function passed in; the overloads without one use the process environment. The origins built
 * for a mode are the input from which the host list is cut.
 */
#include "server/core/config.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "shared/base/env.hpp"
#include "shared/base/log_text.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/unicode.hpp"
#include "shared/log/log.hpp"
#include "shared/settings/settings_file.hpp"

namespace virelant {
namespace {

// A larger file is not read at all and gives default settings.
constexpr std::uintmax_t kMaxSettingsFileBytes = 16u * 1024 * 1024;

namespace setting = base::setting;

// Set and valid UTF-8, whatever the value.
bool is_set_text(const base::Setting& s, const EnvLookup& env) {
  const auto v = base::read_raw(s, env);
  return v && base::is_valid_utf8(*v);
}

// Splits at every ',' and trims each piece.
std::vector<std::string_view> split_trimmed(std::string_view s) {
  // Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece, so callers
  // decide what a gap means. The views point into the argument, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = s.find(',', start);
    out.push_back(base::trim_unicode_white_space(
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Four decimal octets, 1-3 digits each, no leading zeros, each at most 255.
bool is_strict_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stopping at a fourth digit keeps the value at 999 or less, so it cannot overflow before
      // the range check.
      if (digits == 3) return false;
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool is_strict_ipv6(std::string_view s) {
  // The longest form is six groups of four hex digits with colons, 30 characters, plus a 15
  // character IPv4 tail: 45.
  if (s.empty() || s.size() > 45) return false;
  for (const char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // This also refuses a zone suffix such as "%en0" and an embedded zero byte, which would cut
    // the C string below short.
    if (!hex && c != ':' && c != '.') return false;
  }
  // An embedded IPv4 tail must itself be an exact dotted-decimal literal.
  if (s.find('.') != std::string_view::npos) {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos || !is_strict_ipv4(s.substr(colon + 1))) return false;
  }
  const std::string z(s);
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET6, z.c_str(), buf.data()) == 1;
}

// Unset or blank means no proxies, but one empty or inexact entry rejects the whole list, so a
// trailing comma is an error.
std::expected<std::vector<std::string>, std::string> parse_trusted_proxies(const EnvLookup& env) {
  const auto raw = base::read(setting::trusted_proxy_ips, env);
  if (!raw) return std::vector<std::string>{};
  if (!base::is_valid_utf8(*raw))
    return std::unexpected("VIRELANT_TRUSTED_PROXY_IPS must contain valid text IP literals");
  if (base::trim_unicode_white_space(*raw).empty()) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto piece : split_trimmed(*raw)) {
    if (piece.empty()) return std::unexpected("VIRELANT_TRUSTED_PROXY_IPS contains an empty entry");
    if (!is_exact_ip_literal(piece)) {
      return std::unexpected("VIRELANT_TRUSTED_PROXY_IPS must contain only exact IPv4 or IPv6 literals");
    }
    out.emplace_back(piece);
  }
  return out;
}

std::optional<AccessMode> mode_from_text(std::string_view text) {
  if (text == "local") return AccessMode::Local;
  if (text == "tailscale") return AccessMode::Tailscale;
  if (text == "same-network" || text == "lan") return AccessMode::SameNetwork;
  return std::nullopt;
}

// Without a usable HOME the settings are looked for under the current folder.
std::filesystem::path settings_base(const EnvLookup& env) {
  auto home = env("HOME");
  if (home && !base::is_valid_utf8(*home)) home.reset();
  return home ? std::filesystem::path(*home) : std::filesystem::path(".");
}

}  // namespace

std::string_view access_mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::Local:
      return "local";
    case AccessMode::Tailscale:
      return "tailscale";
    case AccessMode::SameNetwork:
      return "same-network";
  }
  return "local";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = base::parse_u64_strict(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

bool is_exact_ip_literal(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return is_strict_ipv4(text);
  return is_strict_ipv6(text);
}

// ---- settings file ----

namespace config {

std::filesystem::path AgentConfig::config_dir(const EnvLookup& env) {
  return settings_base(env) / "Library" / "Application Support" / "Virelant";
}

std::filesystem::path AgentConfig::config_dir() { return config_dir(process_env()); }

std::filesystem::path AgentConfig::config_path() { return config_dir() / "config.json"; }

std::optional<AgentConfig> AgentConfig::parse(std::string_view text) {
  // The desktop and the broker read the file with the same reader.
  const auto read = settings::parse(text);
  if (!read) return std::nullopt;
  return AgentConfig{read->access_mode, read->audio_backend, read->background_persistence_enabled};
}

AgentConfig AgentConfig::load_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a regular file: a FIFO or device named by VIRELANT_CONFIG must not hang or flood start-up.
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSettingsFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse(text).value_or(AgentConfig{});
}

AgentConfig AgentConfig::load(const EnvLookup& env) {
  // An explicit path replaces the standard one completely: if that file cannot be used, the result
  // is defaults and not the file in the config folder.
  if (auto explicit_path = base::read_path(setting::config, env)) return load_file(*explicit_path);
  return load_file(config_dir(env) / "config.json");
}

AgentConfig AgentConfig::load() { return load(process_env()); }

}  // namespace config

// ---- environment ----

std::expected<AppConfig, std::string> parse_config(const EnvLookup& env, const config::AgentConfig& file) {
  AppConfig cfg;

  if (const auto raw = base::read_raw(setting::access_mode.info, env)) {
    if (!base::is_valid_utf8(*raw)) return std::unexpected("VIRELANT_ACCESS_MODE must contain valid text");
    const auto value = base::trim_unicode_white_space(*raw);
    cfg.access_mode = mode_from_text(value);
    // An unknown word is an error here, so a typing mistake cannot quietly fall through to the
    // flags or the file.
    if (!cfg.access_mode) {
      return std::unexpected("VIRELANT_ACCESS_MODE must be local, tailscale, or same-network; got " +
                             logging::quote(base::bound_text(value)));
    }
  }

  // An explicit mode decides both flags, so "local" switches them off even if VIRELANT_ALLOW_LAN
  // is set. Otherwise environment and file add up, and both flags can be true, for example with
  // the Tailscale variable set and "lan" in the file.
  if (cfg.access_mode) {
    cfg.allow_tailscale = *cfg.access_mode == AccessMode::Tailscale;
    cfg.allow_same_network = *cfg.access_mode == AccessMode::SameNetwork;
  } else {
    const auto& file_mode = file.access_mode;
    cfg.allow_tailscale =
        base::read(setting::allow_tailscale, env) || (file_mode && *file_mode == "tailscale");
    cfg.allow_same_network = base::read(setting::allow_lan, env) ||
                             (file_mode && (*file_mode == "same-network" || *file_mode == "lan"));
  }

  auto proxies = parse_trusted_proxies(env);
  if (!proxies) return std::unexpected(std::move(proxies.error()));
  cfg.trusted_proxy_ips = std::move(*proxies);

  cfg.bind_host = base::read(setting::bind_host, env);
  cfg.port = static_cast<std::uint16_t>(base::read(setting::port, env));

  cfg.direct_access_enabled = base::read(setting::direct_access_enabled, env);
  cfg.probe_enabled = base::read(setting::probe_enabled, env);
  cfg.direct_access_config_enabled = base::read(setting::direct_access_config_enabled, env);
  return cfg;
}

std::expected<AppConfig, std::string> parse_config() {
  const auto env = process_env();
  return parse_config(env, config::AgentConfig::load(env));
}

bool has_explicit_env_override(const EnvLookup& env) {
  // The settings file plays no part here. The allow flags count only when they read as true, while
  // mode and bind host count by being set to valid text.
  return is_set_text(setting::access_mode.info, env) || base::read(setting::allow_tailscale, env) ||
         base::read(setting::allow_lan, env) || is_set_text(setting::bind_host.info, env);
}

bool has_explicit_env_override() { return has_explicit_env_override(process_env()); }

// ---- origins ----

std::vector<std::string> build_allowed_origins(std::uint16_t port, std::string_view bind_host,
                                               AccessMode mode, const DetectedIps& detected,
                                               const EnvLookup& env) {
  const auto port_text = std::to_string(port);
  auto origin = [&](std::string_view host) { return "http://" + std::string(host) + ":" + port_text; };

  // Both loopback names are accepted in every mode, so a browser on the same computer keeps
  // working.
  std::vector<std::string> out{origin("localhost"), origin("127.0.0.1")};
  switch (mode) {
    case AccessMode::Local:
      if (bind_host != "::1" && bind_host != "127.0.0.1" && bind_host != "localhost")
        out.push_back(origin(bind_host));
      break;
    case AccessMode::Tailscale:
      // Uses the detected address and not the bind host, so a mode still waiting for its address
      // adds nothing.
      if (detected.tailscale) out.push_back(origin(*detected.tailscale));
      break;
    case AccessMode::SameNetwork:
      if (detected.same_network) out.push_back(origin(*detected.same_network));
      break;
  }
  if (const auto extra = base::read(setting::allowed_origins, env)) {
    for (const auto piece : split_trimmed(*extra)) {
      // Entries are added as written, so each needs its scheme and port. Empty pieces are skipped
      // here, unlike in the proxy list.
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  return out;
}

std::vector<std::string> build_allowed_origins(std::uint16_t port, std::string_view bind_host,
                                               AccessMode mode, const DetectedIps& detected) {
  return build_allowed_origins(port, bind_host, mode, detected, process_env());
}

std::vector<std::string> allowed_hosts_from_origins(const std::vector<std::string>& origins) {
  std::vector<std::string> hosts;
  for (const auto& o : origins) {
    std::string_view v = o;
    if (v.starts_with("http://")) {
      hosts.emplace_back(v.substr(7));
    } else if (v.starts_with("https://")) {
      hosts.emplace_back(v.substr(8));
    }
  }
  return hosts;
}

}  // namespace virelant
