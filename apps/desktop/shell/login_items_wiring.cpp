#include "apps/desktop/shell/login_items_wiring.hpp"

#include "platform/login_items/xdg_login_items.hpp"
#include "shared/discovery/agent_discovery.hpp"
#include "shared/vault/vault.hpp"

namespace virelant::desktop_shell {

namespace items = platform::login_items;

DesktopLoginItems make_login_items(bool with_test_registry, const std::filesystem::path& per_user_folder) {
  items::XdgOptions options;
  options.autostart_folder = items::default_autostart_folder();
  // The bundle's programs lie beside this one.
  if (auto beside = background_broker::agent::binary("virelant-background-broker")) {
    options.program_folder = beside->parent_path();
    options.reboot_daemon.unit_folder = options.program_folder.parent_path() / "Library" / "LaunchDaemons";
    options.reboot_daemon.helper = options.program_folder / "virelant-reboot-helper";
  }
  options.probe.list = [](const std::filesystem::path& program)
      -> std::expected<std::vector<items::RunningProcess>, std::string> {
    const auto found = agent_discovery::processes(program);
    if (!found) return std::unexpected(found.error());
    std::vector<items::RunningProcess> out;
    for (const auto& p : *found) out.push_back({p.pid, p.start_sec, p.start_usec, p.verified});
    return out;
  };
  options.probe.start_time = [](std::uint32_t pid) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    const auto generation = agent_discovery::process_generation(pid);
    if (!generation) return std::nullopt;
    return std::pair(generation->start_sec, generation->start_usec);
  };
  auto real = std::make_unique<items::XdgLoginItems>(std::move(options));
  if (!with_test_registry) return {std::move(real), nullptr};
  auto registry = std::make_shared<items::RegistryLoginItems>(
      per_user_folder / std::string(kTestRegistryName), std::move(real));
  return {registry, registry};
}

}  // namespace virelant::desktop_shell
