/*
 * Reports, links and unlinks a socket and service unit pair by running systemctl through the
 * injected run function. The status query runs it directly; changes go through pkexec, one run for
 * each step. Registration links both units and then enables the socket; removal disables the
 * socket first and the service after. A failed first step ends the call, so the second is not
 * tried.
 */
#include "platform/login_items/systemd_reboot_daemon.hpp"

#include <chrono>
#include <string_view>

namespace virelant::platform::login_items {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// The error_code overload reports a failed lookup instead of throwing, and such a path counts as
// absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

bool SystemdRebootDaemon::bundled() const {
  return present(options_.unit_folder / kRebootSocketUnit) &&
         present(options_.unit_folder / kRebootServiceUnit) && present(options_.helper);
}

std::uint32_t SystemdRebootDaemon::status() {
  if (!bundled()) return kNotFound;
  if (!present(options_.systemd_marker)) return kUnreadable;
  system_programs::RunOptions run_options;
  run_options.stderr_apart = true;
  // The exit code is left unread, because is-enabled also exits non-zero for a state such as
  // disabled; the word on standard output decides.
  const auto out = options_.run("systemctl", {"is-enabled", std::string(kRebootSocketUnit)}, run_options);
  if (!out) return kUnreadable;
  const std::string state = trimmed(out->stdout_bytes);
  if (state == "enabled") return kEnabled;
  // Linked is also the state that remains when register_daemon() links the units but its enable
  // step fails.
  if (state == "linked" || state == "disabled") return kRequiresApproval;
  if (state.empty() && out->stderr_bytes.find("No such file or directory") != std::string::npos) {
    return kNotRegistered;
  }
  return kUnreadable;
}

Outcome SystemdRebootDaemon::privileged(const std::vector<std::string>& arguments) {
  system_programs::RunOptions run_options;
  run_options.stderr_apart = true;
  // The owner answers the authorisation prompt meanwhile.
  run_options.time_limit = std::chrono::minutes(5);
  std::vector<std::string> args{"systemctl"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const auto out = options_.run("pkexec", args, run_options);
  if (!out) return std::unexpected(Failure{});
  if (out->exited_ok()) return {};
  const std::string text = trimmed(out->stderr_bytes);
  if (text.empty()) return std::unexpected(Failure{});
  return std::unexpected(Failure{text});
}

Outcome SystemdRebootDaemon::register_daemon() {
  // Nothing to link: no password prompt for a change that cannot work.
  if (!bundled()) return std::unexpected(Failure{"The reboot helper is not in the application bundle."});
  // The link command takes file paths, whereas enable and disable work here on unit names.
  if (auto linked = privileged({"link", (options_.unit_folder / kRebootSocketUnit).string(),
                                (options_.unit_folder / kRebootServiceUnit).string()});
      !linked) {
    return linked;
  }
  return privileged({"enable", "--now", std::string(kRebootSocketUnit)});
}

Outcome SystemdRebootDaemon::unregister_daemon() {
  if (auto disabled = privileged({"disable", "--now", std::string(kRebootSocketUnit)}); !disabled)
    return disabled;
  // The service was linked without being enabled: its link goes apart.
  return privileged({"disable", std::string(kRebootServiceUnit)});
}

}  // namespace virelant::platform::login_items
