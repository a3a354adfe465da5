/*
 * Builds the login-item layer by filling in its options: where the autostart entries and the
 * bundle's programs lie, and two probes that answer questions about processes through agent
 * discovery. The probes translate between discovery's types and the layer's own.
 */
#include "apps/desktop/shell/login_items_wiring.hpp"

#include "platform/login_items/xdg_login_items.hpp"
#include "shared/discovery/agent_discovery.hpp"
#include "shared/vault/vault.hpp"

namespace virelant::desktop_shell {

namespace items = platform::login_items;

std::unique_ptr<items::LoginItems> make_xdg_login_items() {
  items::XdgOptions options;
  options.autostart_folder = items::default_autostart_folder();
  // The bundle's programs lie beside this one.
  if (auto beside = vault::agent::binary("virelant-background-broker")) {
    // Without the broker beside this program, these paths keep their defaults. With programs in
    // /x/bin, the unit folder becomes /x/Library/LaunchDaemons.
    options.program_folder = beside->parent_path();
    options.reboot_daemon.unit_folder = options.program_folder.parent_path() / "Library" / "LaunchDaemons";
    options.reboot_daemon.helper = options.program_folder / "virelant-reboot-helper";
  }
  options.probe.list = [](const std::filesystem::path& program)
      -> std::expected<std::vector<items::RunningProcess>, std::string> {
    const auto found = discovery::processes(program);
    // Passed on as an error, since an empty list would claim that nothing is running.
    if (!found) return std::unexpected(found.error());
    std::vector<items::RunningProcess> out;
    for (const auto& p : *found) out.push_back({p.pid, p.start_sec, p.start_usec, p.verified});
    return out;
  };
  // A pid can be reused, and the start time tells one holder from the next.
  options.probe.start_time = [](std::uint32_t pid) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    const auto generation = discovery::process_generation(pid);
    if (!generation) return std::nullopt;
    return std::pair(generation->start_sec, generation->start_usec);
  };
  return std::make_unique<items::XdgLoginItems>(std::move(options));
}

}  // namespace virelant::desktop_shell
