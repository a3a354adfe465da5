#pragma once
// virelant-reboot-helper's service: it answers "status" and "restart" to
// exactly one caller, the agent executable beside it, run by the user who
// owns the console. It keeps no state between calls.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/privileged_ipc/console_owner.hpp"
#include "platform/privileged_ipc/privileged_ipc.hpp"

namespace virelant::reboot_helper {

inline constexpr int kExitNotServing = 78;

inline constexpr std::int64_t kReplyReady = 0;
inline constexpr std::int64_t kReplyRestartStarted = 1;
inline constexpr std::int64_t kReplyNotRoot = 5;
inline constexpr std::int64_t kReplyRestartFailed = 6;

inline constexpr std::string_view kLaunchRefused =
    "Virelant reboot helper: requires system launchd management";
inline constexpr std::string_view kAgentValidationFailed =
    "Virelant reboot helper: bundled Agent validation failed";

enum class CallerVerdict { Accepted, NonConsole, NoProcessPath, OutsideBundle };
// The refusal's log line; empty for Accepted.
std::string_view verdict_line(CallerVerdict verdict);

struct ServiceSettings {
  // The sibling agent, links resolved.
  std::filesystem::path expected_agent_path;
  // argv of the restart command, spawned with an empty environment.
  std::vector<std::string> restart_command;
  const platform::privileged_ipc::ConsoleOwner* console = nullptr;
  std::function<uid_t()> effective_uid;
  std::function<void(std::string_view line)> log;
};

// Started by the service manager as root: euid 0 and parent process 1.
bool launched_by_service_manager(uid_t euid, pid_t parent);

// The agent beside `helper_executable`: a root-owned file nobody else may
// change (the Linux stand-in for a valid signature), links resolved.
std::optional<std::filesystem::path> sibling_agent(const std::filesystem::path& helper_executable);

CallerVerdict check_caller(const platform::privileged_ipc::PeerCredentials& peer,
                           const ServiceSettings& settings);

std::int64_t status_reply(const ServiceSettings& settings);
std::int64_t restart_reply(const ServiceSettings& settings);

// One connection: the caller checks, then one request and one reply. Closes `fd`.
void serve_connection(int fd, const ServiceSettings& settings);

}  // namespace virelant::reboot_helper
