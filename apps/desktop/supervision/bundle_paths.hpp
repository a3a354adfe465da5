#pragma once
// Where the desktop finds the agent it runs and the web client it hands to
// it: inside its own application bundle, derived from its own executable
// path (Contents/MacOS/virelant-desktop). And what an agent start profile
// means for the agent's access variables.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace virelant::supervision::server_process {

// Contents/Resources/bin/virelant-server when it exists, else
// virelant-server beside the desktop executable; an error text otherwise.
std::expected<std::filesystem::path, std::string> resolve_server_binary_path();
std::expected<std::filesystem::path, std::string> resolve_server_binary_path_from(
    const std::filesystem::path& desktop_executable);

// Contents/Resources/web when it exists; an error text otherwise.
std::expected<std::filesystem::path, std::string> resource_dir();
std::expected<std::filesystem::path, std::string> resource_dir_from(
    const std::filesystem::path& desktop_executable);

}  // namespace virelant::supervision::server_process

namespace virelant::supervision {

// What a launch is asked to start: a saved access mode (any text, refused
// when used unless it is "tailscale" or "same-network"), or the Direct
// Access loopback profile.
class AgentStartProfile {
 public:
  static AgentStartProfile access_mode(std::string mode) { return AgentStartProfile(std::move(mode)); }
  static AgentStartProfile direct_access_loopback() { return AgentStartProfile(std::nullopt); }

  bool is_loopback() const { return !mode_; }
  // VIRELANT_ACCESS_MODE: the mode, or "local" for the loopback profile.
  std::string access_mode_value() const { return mode_.value_or("local"); }
  // The label of the start line: the mode, or "direct-access-loopback".
  std::string log_label() const { return mode_.value_or("direct-access-loopback"); }
  // The access variable set to "1": none for the loopback profile; the
  // unknown-mode text for a mode other than the two known ones.
  std::expected<std::optional<std::pair<std::string, std::string>>, std::string> legacy_access_environment()
      const;

 private:
  explicit AgentStartProfile(std::optional<std::string> mode) : mode_(std::move(mode)) {}
  std::optional<std::string> mode_;
};

}  // namespace virelant::supervision
