/*
 * Builds the agent's environment by editing a copy of the desktop's list, one name at a time, and
 * returns that copy.
 */
#include "apps/desktop/supervision/agent_process.hpp"

#include <string_view>

namespace virelant::supervision {
namespace {

// An entry without '=' counts as a name in full, because substr takes the npos from find as "to
// the end"; "A=b=c" gives "A".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::expected<std::vector<std::string>, std::string> agent_environment(
    const std::vector<std::string>& desktop_environment, const AgentStartProfile& profile,
    const std::filesystem::path& web_dir) {
  // Resolved first, so an unknown mode fails before anything is built.
  const auto access = profile.legacy_access_environment();
  if (!access) return std::unexpected(access.error());
  std::vector<std::string> env = desktop_environment;
  auto remove = [&env](std::string_view name) {
    std::erase_if(env, [name](const std::string& e) { return name_of(e) == name; });
  };
  // Removing first leaves exactly one entry for the name, even if the inherited list held
  // duplicates.
  auto set = [&remove, &env](std::string_view name, const std::string& value) {
    remove(name);
    env.push_back(std::string(name) + "=" + value);
  };
  // The edits in the order of the launch's table.
  remove("VIRELANT_ALLOW_TAILSCALE");
  remove("VIRELANT_ALLOW_LAN");
  set("VIRELANT_ACCESS_MODE", profile.access_mode_value());
  set("VIRELANT_STATIC_DIR", web_dir.string());
  remove("VIRELANT_BROKER_PIPE");
  set("VIRELANT_FOREGROUND_PARENT_PIPE", "1");
  // Has to follow the removals above: a "tailscale" profile gets VIRELANT_ALLOW_TAILSCALE=1 back
  // here, while an inherited VIRELANT_ALLOW_LAN stays gone.
  if (*access) set((*access)->first, (*access)->second);
  for (const char* name : {"VIRELANT_DIRECT_ACCESS_ENABLED", "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED",
                           "VIRELANT_PROBE_ENABLED", "VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED"}) {
    set(name, "1");
  }
  return env;
}

}  // namespace virelant::supervision
