#pragma once
// Login items as XDG autostart entries ($XDG_CONFIG_HOME/autostart/<label>.desktop).
// The desktop session starts an enabled entry's program at login; this layer
// also does at once what a service manager does on registration and removal:
// registering the broker starts it now unless it runs already (detached, in
// its own session), and unregistering it stops the broker's processes, each
// identity-checked before it is signalled. A broker that anyone but root or
// this user could replace (base::open_trusted_program) is neither registered
// nor started. The older agent item is read and
// removed alike but stops nothing. The reboot daemon is the bundle's systemd
// units (SystemdRebootDaemon).
//
// Status: 3 when the item's program is missing from the bundle, else 0 with
// no entry, 2 for an entry the user disabled (Hidden=true or
// X-GNOME-Autostart-enabled=false), 1 for any other entry, 4 for an entry
// that cannot be read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/login_items/login_items.hpp"
#include "platform/login_items/systemd_reboot_daemon.hpp"

namespace virelant::platform::login_items {

// A running process of a program, as the caller's identity checks found it.
struct RunningProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_sec = 0;
  std::uint64_t start_usec = 0;
  // Same user and a verified program: only such a process is ever signalled.
  bool verified = false;
};

struct ProcessProbe {
  // The processes of the program at a path; an error text when they cannot be listed.
  std::function<std::expected<std::vector<RunningProcess>, std::string>(const std::filesystem::path&)> list;
  // The start time (seconds, microseconds) of a process of this user, or none.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(std::uint32_t pid)> start_time;
};

struct XdgOptions {
  std::filesystem::path autostart_folder;
  // The bundle's program folder (Contents/MacOS).
  std::filesystem::path program_folder;
  ProcessProbe probe;
  // How long stopped processes get after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_grace{5000};
  // The reboot helper's units and program.
  SystemdRebootOptions reboot_daemon;
};

// $XDG_CONFIG_HOME/autostart, or $HOME/.config/autostart when
// XDG_CONFIG_HOME is unset, empty or relative.
std::filesystem::path default_autostart_folder();

// The Exec value that runs `program` without arguments, quoted and escaped
// as desktop entries require.
std::string desktop_entry_exec(const std::filesystem::path& program);

class XdgLoginItems final : public LoginItems {
 public:
  explicit XdgLoginItems(XdgOptions options);

  std::uint32_t status(Item item) override;
  Outcome register_item(Item item) override;
  Outcome unregister_item(Item item) override;
  void open_settings() override;

  std::filesystem::path entry_path(Item item) const;
  // The program an item starts; none for the reboot daemon.
  std::optional<std::filesystem::path> program(Item item) const;

 private:
  Outcome stop_processes(const std::filesystem::path& program);
  XdgOptions options_;
  SystemdRebootDaemon reboot_daemon_;
};

}  // namespace virelant::platform::login_items
