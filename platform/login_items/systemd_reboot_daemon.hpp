#pragma once
// The reboot helper's daemon on Linux: the bundle's two systemd units
// (Contents/Library/LaunchDaemons/virelant-reboot-helper.{socket,service}),
// linked into the system manager and the socket enabled, each change run
// through pkexec so that the owner authorises it.
//
// Status: 3 when a unit file or the helper is missing from the bundle; 4
// (unreadable) without a running systemd; else `systemctl is-enabled` of
// the socket: "enabled" 1, "linked" or "disabled" 2, no such unit 0.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/login_items/login_items.hpp"
#include "platform/system_programs/program_runner.hpp"

namespace virelant::platform::login_items {

inline constexpr std::string_view kRebootSocketUnit = "virelant-reboot-helper.socket";
inline constexpr std::string_view kRebootServiceUnit = "virelant-reboot-helper.service";

struct SystemdRebootOptions {
  // Contents/Library/LaunchDaemons of the bundle.
  std::filesystem::path unit_folder;
  // The bundled helper the service starts.
  std::filesystem::path helper;
  // Present while systemd runs as the system manager.
  std::filesystem::path systemd_marker = "/run/systemd/system";
  std::function<std::expected<system_programs::ProgramOutput, system_programs::RunError>(
      const std::string&, const std::vector<std::string>&, const system_programs::RunOptions&)>
      run = system_programs::run_program;
};

class SystemdRebootDaemon {
 public:
  explicit SystemdRebootDaemon(SystemdRebootOptions options) : options_(std::move(options)) {}

  std::uint32_t status();
  Outcome register_daemon();
  Outcome unregister_daemon();

 private:
  bool bundled() const;
  // One privileged systemctl call; the failure carries its standard error.
  Outcome privileged(const std::vector<std::string>& arguments);
  SystemdRebootOptions options_;
};

}  // namespace virelant::platform::login_items
