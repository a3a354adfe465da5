#include "apps/desktop/supervision/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "apps/desktop/supervision/services.hpp"

extern char** environ;

namespace virelant::supervision {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPollPause{20};

std::string system_text(int error) { return std::system_category().message(error); }

ChildExit exit_of(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  return {std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

class ProcessAgentChild final : public AgentChild {
 public:
  ProcessAgentChild(pid_t pid, base::UniqueFd stdin_fd) : pid_(pid), stdin_(std::move(stdin_fd)) {}

  ~ProcessAgentChild() override {
    std::lock_guard lock(mutex_);
    if (exit_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::expected<std::optional<ChildExit>, std::string> try_wait() override {
    std::lock_guard lock(mutex_);
    return poll_locked();
  }

  bool close_stdin() override {
    std::lock_guard lock(mutex_);
    if (!stdin_.valid()) return false;
    stdin_.reset();
    return true;
  }

  bool terminate() override {
    std::lock_guard lock(mutex_);
    // A reaped pid may already belong to someone else.
    if (exit_) return false;
    return ::kill(pid_, SIGTERM) == 0;
  }

  std::expected<void, std::string> kill() override {
    std::lock_guard lock(mutex_);
    if (exit_) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(system_text(errno));
    return {};
  }

  boost::asio::awaitable<std::expected<std::optional<ChildExit>, std::string>> wait_for(
      milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto polled = try_wait();
      if (!polled || *polled) co_return polled;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return polled;
      co_await timer_sleep(
          std::min(kPollPause, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
    }
  }

  boost::asio::awaitable<std::expected<ChildExit, std::string>> wait() override {
    while (true) {
      auto polled = try_wait();
      if (!polled) co_return std::unexpected(polled.error());
      if (*polled) co_return **polled;
      co_await timer_sleep(kPollPause);
    }
  }

 private:
  std::expected<std::optional<ChildExit>, std::string> poll_locked() {
    if (exit_) return exit_;
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(system_text(errno));
    if (got == 0) return std::optional<ChildExit>();
    exit_ = exit_of(status);
    return exit_;
  }

  std::mutex mutex_;
  pid_t pid_;
  base::UniqueFd stdin_;
  std::optional<ChildExit> exit_;
};

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::expected<std::vector<std::string>, std::string> agent_environment(
    const std::vector<std::string>& desktop_environment, const AgentStartProfile& profile,
    const std::filesystem::path& web_dir) {
  const auto access = profile.legacy_access_environment();
  if (!access) return std::unexpected(access.error());
  std::vector<std::string> env = desktop_environment;
  auto remove = [&env](std::string_view name) {
    std::erase_if(env, [name](const std::string& e) { return name_of(e) == name; });
  };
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
  if (*access) set((*access)->first, (*access)->second);
  for (const char* name : {"VIRELANT_DIRECT_ACCESS_ENABLED", "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED",
                           "VIRELANT_PROBE_ENABLED", "VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED"}) {
    set(name, "1");
  }
  return env;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::expected<SpawnedAgent, std::string> spawn_agent(const AgentSpawn& spawn) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  posix_spawn_file_actions_t actions;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(system_text(e));
  posix_spawnattr_t attributes;
  if (const int e = posix_spawnattr_init(&attributes); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(system_text(e));
  }
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, spawn.working_dir.c_str());
  // The desktop ignores SIGPIPE and its threads block SIGTERM; the agent
  // starts as a freshly launched program would.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program = spawn.program.string();
  std::array<char*, 2> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(spawn.environment.size() + 1);
  for (const auto& e : spawn.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(system_text(spawned));
  SpawnedAgent agent;
  agent.child = std::make_unique<ProcessAgentChild>(pid, std::move(in->write));
  agent.stdout_fd = std::move(out->read);
  agent.stderr_fd = std::move(err->read);
  return agent;
}

}  // namespace virelant::supervision
