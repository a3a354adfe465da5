/*
 * Decides whether a caller may be served and answers its request. serve_connection passes the
 * socket peer's credentials to check_caller, and only an Accepted verdict leads to reading the
 * request, which goes to restart_reply or status_reply. A refused caller gets a log line but no
 * reply; it just sees the connection close. The console owner, effective uid, command and log all
 * arrive through ServiceSettings, so tests can substitute each of them.
 */
#include "apps/reboot-helper/reboot_service.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace virelant::reboot_helper {
namespace {

namespace ipc = platform::privileged_ipc;

// An empty path means failure. Callers must test for it before comparing, since two failed
// look-ups would compare equal.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? std::filesystem::path() : canonical;
}

}  // namespace

std::string_view verdict_line(CallerVerdict verdict) {
  switch (verdict) {
    case CallerVerdict::NonConsole:
      return "Virelant reboot helper: rejected non-console caller";
    case CallerVerdict::NoProcessPath:
      return "Virelant reboot helper: rejected caller without a process path";
    case CallerVerdict::OutsideBundle:
      return "Virelant reboot helper: rejected caller outside the app bundle";
    case CallerVerdict::Accepted:
      break;
  }
  return {};
}

bool launched_by_service_manager(uid_t euid, pid_t parent) { return euid == 0 && parent == 1; }

std::optional<std::filesystem::path> sibling_agent(const std::filesystem::path& helper_executable) {
  const auto agent = helper_executable.parent_path() / "virelant-server";
  if (!ipc::root_owned_file(agent)) return std::nullopt;
  auto path = resolved(agent);
  if (path.empty()) return std::nullopt;
  return path;
}

CallerVerdict check_caller(const ipc::PeerCredentials& peer, const ServiceSettings& settings) {
  // A null console, no owner and an owner of uid 0 all count as no console user, so root is
  // refused even when root owns the console.
  const auto owner = settings.console ? settings.console->console_uid() : std::nullopt;
  if (!owner || *owner == 0 || peer.uid != *owner) return CallerVerdict::NonConsole;
  const auto exe = ipc::process_executable_path(peer.pid);
  if (!exe) return CallerVerdict::NoProcessPath;
  const auto path = resolved(*exe);
  if (path.empty() || path != settings.expected_agent_path) return CallerVerdict::OutsideBundle;
  return CallerVerdict::Accepted;
}

std::int64_t status_reply(const ServiceSettings& settings) {
  return settings.effective_uid() == 0 ? kReplyReady : kReplyNotRoot;
}

std::int64_t restart_reply(const ServiceSettings& settings) {
  if (settings.effective_uid() != 0) return kReplyNotRoot;
  if (settings.restart_command.empty()) return kReplyRestartFailed;
  std::vector<char*> argv;
  // The pointers refer to the strings in settings, which must stay unchanged until the spawn
  // returns. The extra slot is for the closing null.
  argv.reserve(settings.restart_command.size() + 1);
  for (const auto& arg : settings.restart_command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* empty_env[] = {nullptr};
  pid_t child = 0;
  // Not waited for: the machine is going down.
  const int error = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), empty_env);
  // posix_spawn returns the error number instead of setting errno; a missing program gives 2
  // (ENOENT).
  if (error != 0) {
    settings.log("Virelant reboot helper: restart request failed (" + std::to_string(error) + ")");
    return kReplyRestartFailed;
  }
  return kReplyRestartStarted;
}

void serve_connection(int fd, const ServiceSettings& settings) {
  const auto peer = ipc::peer_credentials(fd);
  const CallerVerdict verdict = peer ? check_caller(*peer, settings) : CallerVerdict::NoProcessPath;
  if (verdict != CallerVerdict::Accepted) {
    settings.log(verdict_line(verdict));
    ::close(fd);
    return;
  }
  if (const auto call = ipc::read_request(fd)) {
    // Whatever is not Restart is answered as a status query, so only an explicit Restart can spawn
    // the command.
    const auto reply = *call == ipc::ServiceCall::Restart ? restart_reply(settings) : status_reply(settings);
    (void)ipc::write_reply(fd, reply);
  }
  ::close(fd);
}

}  // namespace virelant::reboot_helper
