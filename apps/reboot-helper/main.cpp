// virelant-reboot-helper: the privileged restart service. Started as root by
// the service manager (systemd socket activation; see the unit files beside
// this file), it restarts the machine when the agent beside it asks.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "apps/reboot-helper/reboot_service.hpp"

namespace {

namespace ipc = virelant::platform::privileged_ipc;
namespace helper = virelant::reboot_helper;

// Standard error reaches the journal under the service manager.
void log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The socket handed over by the service manager, else our own at the build's path.
int listening_socket() {
  if (sd_listen_fds(1) >= 1) return SD_LISTEN_FDS_START;
  const std::filesystem::path path = ipc::default_socket_path();
  const auto folder = path.parent_path();
  ::mkdir(folder.c_str(), 0755);
  // Only a folder nobody else can write keeps the socket ours.
  if (!ipc::root_only_folder(folder)) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> restart_command() {
  std::vector<std::string> argv;
  std::string_view text = VIRELANT_REBOOT_COMMAND;
  while (!text.empty()) {
    const auto sep = text.find(' ');
    argv.emplace_back(text.substr(0, sep));
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return argv;
}

// The connection threads still serving. They use the settings, which go
// when main returns: the exit waits for them first.
class ConnectionThreads {
 public:
  void serve(int fd, const helper::ServiceSettings& settings) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      std::thread([this, fd, &settings] {
        helper::serve_connection(fd, settings);
        ended();
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      ended();
    }
  }
  void wait_until_none() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void ended() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) none_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t running_ = 0;
};

}  // namespace

int main() {
  if (!helper::launched_by_service_manager(::geteuid(), ::getppid())) {
    log_line(helper::kLaunchRefused);
    return helper::kExitNotServing;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto agent = ec ? std::nullopt : helper::sibling_agent(self);
  if (!agent) {
    log_line(helper::kAgentValidationFailed);
    return helper::kExitNotServing;
  }
  const int listener = listening_socket();
  if (listener < 0) {
    log_line("Virelant reboot helper: could not listen on " + ipc::default_socket_path().string());
    return helper::kExitNotServing;
  }
  // Restart commands are never waited for; let the kernel reap them.
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  static const auto console = ipc::logind_console_owner();
  static const helper::ServiceSettings settings{*agent, restart_command(), console.get(),
                                                [] { return ::geteuid(); }, log_line};
  static ConnectionThreads connections;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log_line("Virelant reboot helper: accept failed (" + std::to_string(errno) + ")");
      // No new caller, then every one under way served, then the exit.
      ::close(listener);
      connections.wait_until_none();
      return helper::kExitNotServing;
    }
    // Each connection is bounded by the 2-second limits; none waits for another.
    connections.serve(fd, settings);
  }
}
